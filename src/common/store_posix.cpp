/*
 * POSIX build of store_file_is_link: always false, as SQLite's NOFOLLOW open refuses links.
 */
#include "common/store_os.hpp"

namespace nuv {

bool store_file_is_link(const std::filesystem::path&) { return false; }

}  // namespace nuv
