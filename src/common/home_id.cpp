#include "common/home_id.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/frame.hpp"
#include "common/owlery.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// Far more than an id and its line end; a larger file is no id file.
constexpr std::size_t kHomeIdFileLimit = 256;

// The id a file's text holds: 32 lowercase hex digits, then a line feed (or CR LF) or nothing.
std::optional<std::string> parse_home_id(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (!is_message_key(text)) return std::nullopt;
  return std::string(text);
}

// True when some entry stands at `path`: a file, a directory, a link (also a dangling one).
// A failed look counts as an entry, so that nothing is made where something may be.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return error != std::errc::no_such_file_or_directory;
  return status.type() != fs::file_type::not_found;
}

std::string unusable(const fs::path& file) {
  return path_text(file) + " holds no home id (32 hex digits); remove it to make a new one";
}

// Windows may refuse an open or a rename for a moment while another process renames or reads
// the same file (a sharing violation, a delete pending); such a failure is tried again,
// briefly. POSIX renames and opens do not fail that way.
#ifdef _WIN32
constexpr int kTransientTries = 25;
#else
constexpr int kTransientTries = 1;
#endif
constexpr auto kTransientPause = std::chrono::milliseconds(10);

std::expected<std::string, std::string> home_id_once(const fs::path& file, bool& settled) {
  if (const auto text = read_text_file(file, kHomeIdFileLimit)) {
    if (auto id = parse_home_id(*text)) return std::move(*id);
    settled = true;
    return std::unexpected(unusable(file));
  }
  if (entry_exists(file)) return std::unexpected("cannot read " + path_text(file));
  const std::string id = new_message_key();
  const auto made = create_file_once(file, id + "\n");
  if (!made) return std::unexpected(made.error());
  if (*made) return id;
  // Another process made it first: its id is the home's.
  if (const auto text = read_text_file(file, kHomeIdFileLimit)) {
    if (auto kept = parse_home_id(*text)) return std::move(*kept);
    settled = true;
    return std::unexpected(unusable(file));
  }
  return std::unexpected("cannot read " + path_text(file));
}

}  // namespace

std::expected<std::string, std::string> home_id_in(const fs::path& file) {
  bool settled = false;
  auto id = home_id_once(file, settled);
  for (int tried = 1; !id && !settled && tried < kTransientTries; ++tried) {
    std::this_thread::sleep_for(kTransientPause);
    id = home_id_once(file, settled);
  }
  return id;
}

std::expected<std::string, std::string> home_id() {
  return home_id_in(home_dir() / path_from_utf8(kHomeIdFile));
}

}  // namespace nuv
