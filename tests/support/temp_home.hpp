// A fresh temporary home for one test, and scoped changes of the environment and the
// current directory. Each restores what it changed when it goes out of scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_test {

// Sets (or, with nullopt, removes) one environment variable; restores the previous state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string_view> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Creates a fresh empty directory under the system's temporary directory and points
// NUV_HOME at it; restores NUV_HOME and removes the directory tree afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The home directory (absolute).
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<ScopedEnv> nuv_home_;
};

// Changes the current directory for the lifetime of the object.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir);
  ~ScopedCurrentDir();
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

// Reads an environment variable as UTF-8 text; nullopt when it is unset.
std::optional<std::string> get_env(std::string_view name);

// Sets an environment variable (an empty value stays set and empty), or removes it with nullopt.
void set_env(std::string_view name, std::optional<std::string_view> value);

}  // namespace nuv_test
