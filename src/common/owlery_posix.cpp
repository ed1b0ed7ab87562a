#include "common/owlery.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

#include "common/owlery_os.hpp"
#include "common/text.hpp"

namespace nuv::owlery_os {

namespace fs = std::filesystem;

// On POSIX "valid Unicode" means valid UTF-8.
EnvValue read_env(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return {};
  const std::string_view bytes(raw);
  if (!is_valid_utf8(bytes)) return {EnvValue::State::NotUnicode, fs::path()};
  return {EnvValue::State::Set, path_from_utf8(bytes)};
}

std::error_code make_home_directory(const fs::path& dir) {
  std::error_code ec;
  // "a/b/" names the directory b: strip the empty last component before taking the parent.
  const fs::path home = dir.has_filename() ? dir : dir.parent_path();
  if (home.has_parent_path()) fs::create_directories(home.parent_path(), ec);
  // Another thread or process may create the home at the same moment: EEXIST is then success
  // to the caller, which finds a directory.
  if (!ec && ::mkdir(home.c_str(), 0700) != 0) ec.assign(errno, std::generic_category());
  return ec;
}

fs::path home_path_beyond_windows_variables(const EnvValue& local_app_data,
                                            const EnvValue& user_profile) {
  // The XDG data directory (which must be absolute to count), then ~/.local/share.
  const EnvValue xdg_data_home = read_env("XDG_DATA_HOME");
  if (usable(xdg_data_home) && xdg_data_home.value.is_absolute()) {
    return xdg_data_home.value / "nuv";
  }
  const EnvValue home = read_env("HOME");
  if (usable(home)) return home.value / ".local" / "share" / "nuv";

  std::string cause = why_unusable("NUV_HOME", read_env("NUV_HOME")) + ", " +
                      why_unusable("LOCALAPPDATA", local_app_data) + ", " +
                      why_unusable("USERPROFILE", user_profile) + ", ";
  cause += usable(xdg_data_home) ? std::string("XDG_DATA_HOME is not an absolute path")
                                 : why_unusable("XDG_DATA_HOME", xdg_data_home);
  cause += ", " + why_unusable("HOME", home);
  throw FatalError("NUV_HOME or HOME must be set to find the nuv home directory", cause);
}

}  // namespace nuv::owlery_os
