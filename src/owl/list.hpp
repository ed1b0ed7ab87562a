// list: the owlery's perches as online and offline entries with their pending counts.
#pragma once

#include <cstdint>
#include <vector>

#include "owl/outcomes.hpp"

namespace nuv {

// Never fails: whatever cannot be read counts as absent. Both arrays are in byte order of the
// perch names.
ListOutcome list_result(bool online_only, bool live_only, bool include_psyche);

// A fingerprint of what list and the reservations show, from file metadata alone (no database
// is opened): it changes when a perch comes or goes, a record is rewritten, a message is stored
// or taken, a listener registers or leaves, or a reservation changes. Compare two for equality.
std::vector<std::int64_t> home_mark();

}  // namespace nuv
