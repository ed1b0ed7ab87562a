// Reading a spool back after a test has hammered it: its integrity check and its messages.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nuv_test {

struct StoredMessage {
  std::string from;
  std::string body;
};

// The answer of PRAGMA integrity_check ("ok" for a sound file), or the error's text.
std::string integrity_check(const std::filesystem::path& database);

// Every row of the spool's `messages` table, in id order. Throws std::runtime_error when the
// file cannot be read whole (a row that is not two texts, a failure while stepping).
std::vector<StoredMessage> read_messages(const std::filesystem::path& spool);

// The spool file of perch `id` in the owlery of `home`.
std::filesystem::path spool_path(const std::filesystem::path& home, const std::string& id);

}  // namespace nuv_test
