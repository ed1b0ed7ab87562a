// list: the owlery's perches as online and offline entries with their pending counts.
#pragma once

#include "owl/outcomes.hpp"

namespace nuv {

// Never fails: whatever cannot be read counts as absent. Both arrays are in byte order of the
// perch names.
ListOutcome list_result(bool online_only, bool live_only, bool include_psyche);

}  // namespace nuv
