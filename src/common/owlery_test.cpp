#include "common/owlery.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "tests/support/temp_home.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace nuv {
namespace {

namespace fs = std::filesystem;
using nuv_test::ScopedCurrentDir;
using nuv_test::ScopedEnv;
using nuv_test::TempHome;

void touch(const fs::path& file) { std::ofstream(file).put('x'); }

// Every directory and file below `root`, as sorted relative paths.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(entry.path(), root).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One way the environment can look. "{base}" in a value stands for a fresh temporary
// directory; kUnset leaves the variable out.
constexpr std::string_view kUnset = "<unset>";

struct HomeCase {
  const char* name;
  std::string_view nuv_home = kUnset;
  std::string_view local_app_data = kUnset;
  std::string_view user_profile = kUnset;
  std::string_view xdg_data_home = kUnset;
  std::string_view home = kUnset;
  // Expected home below {base} (relative paths are taken against {base} as the current
  // directory), or the start of the fatal message.
  std::string_view expected_home = "";
  std::string_view fatal = "";
};

const HomeCase kHomeCases[] = {
    {.name = "NuvHomeExisting",
     .nuv_home = "{base}",
     .local_app_data = "{base}/lad",
     .expected_home = "."},
    {.name = "NuvHomeMissingParents", .nuv_home = "{base}/a/b/c", .expected_home = "a/b/c"},
    {.name = "NuvHomePlainFileIsReturned", .nuv_home = "{base}/plain", .expected_home = "plain"},
    {.name = "NuvHomeEmptyFallsToLocalAppData",
     .nuv_home = "",
     .local_app_data = "{base}/lad",
     .user_profile = "{base}/up",
     .expected_home = "lad/nuv"},
    {.name = "LocalAppDataEmptyFallsToUserProfile",
     .local_app_data = "",
     .user_profile = "{base}/up",
     .home = "{base}/h",
     .expected_home = "up/AppData/Local/nuv"},
    {.name = "UserProfileEmptyIsRelative",
     .user_profile = "",
     .home = "{base}/h",
     .expected_home = "AppData/Local/nuv"},
    {.name = "NuvHomeCannotBeCreated",
     .nuv_home = "{base}/plain/sub",
     .local_app_data = "{base}/lad",
     .fatal = "Failed to create NUV_HOME directory: "},
    {.name = "LocalAppDataHomeCannotBeCreated",
     .local_app_data = "{base}/plain",
     .fatal = "Failed to create nuv home directory: "},
#ifdef _WIN32
    // Windows has no other fallback: HOME and XDG_DATA_HOME are never read.
    {.name = "UserProfileWhenLocalAppDataUnset",
     .user_profile = "{base}/up",
     .xdg_data_home = "{base}/xdg",
     .home = "{base}/h",
     .expected_home = "up/AppData/Local/nuv"},
    {.name = "UserProfileHomeCannotBeCreated",
     .user_profile = "{base}/plain",
     .fatal = "Failed to create nuv home directory: "},
    {.name = "NothingUsable",
     .nuv_home = "",
     .local_app_data = "",
     .xdg_data_home = "{base}/xdg",
     .home = "{base}/h",
     .fatal = "LOCALAPPDATA or USERPROFILE must be set on Windows: USERPROFILE is not set"},
#else
    // The home itself is made with its own call (mode 0700): "d/e/" must name e, not "".
    {.name = "NuvHomeWithTrailingSeparator", .nuv_home = "{base}/d/e/", .expected_home = "d/e"},
    {.name = "NuvHomeNotUtf8FallsToLocalAppData",
     .nuv_home = "{base}/\xff",
     .local_app_data = "{base}/lad",
     .expected_home = "lad/nuv"},
    {.name = "LocalAppDataNotUtf8FallsToUserProfile",
     .local_app_data = "{base}/\xc3",
     .user_profile = "{base}/up",
     .expected_home = "up/AppData/Local/nuv"},
    {.name = "UserProfileNotUtf8FallsToXdg",
     .user_profile = "{base}/\xed\xa0\x80",
     .xdg_data_home = "{base}/xdg",
     .home = "{base}/h",
     .expected_home = "xdg/nuv"},
    {.name = "XdgDataHome",
     .xdg_data_home = "{base}/xdg",
     .home = "{base}/h",
     .expected_home = "xdg/nuv"},
    {.name = "XdgRelativeFallsToHome",
     .xdg_data_home = "rel",
     .home = "{base}/h",
     .expected_home = "h/.local/share/nuv"},
    {.name = "XdgEmptyFallsToHome",
     .xdg_data_home = "",
     .home = "{base}/h",
     .expected_home = "h/.local/share/nuv"},
    {.name = "NothingUsable",
     .nuv_home = "",
     .local_app_data = "\xff",
     .xdg_data_home = "rel",
     .home = "",
     .fatal = "NUV_HOME or HOME must be set to find the nuv home directory: NUV_HOME is empty, "
              "LOCALAPPDATA is not valid Unicode, USERPROFILE is not set, XDG_DATA_HOME is not "
              "an absolute path, HOME is empty"},
    {.name = "HomeFallbackCannotBeCreated",
     .home = "{base}/plain",
     .fatal = "Failed to create nuv home directory: "},
#endif
};

class HomeResolution : public testing::TestWithParam<HomeCase> {};

#ifndef _WIN32
// Sets the process umask for one scope and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};
#endif

std::optional<std::string_view> setting(std::string_view value, const std::string& storage) {
  if (value == kUnset) return std::nullopt;
  return std::string_view(storage);
}

TEST_P(HomeResolution, FollowsTheVariablesInOrder) {
  const HomeCase& c = GetParam();
  const TempHome temp;
  const fs::path base = temp.path();
  touch(base / "plain");
  const ScopedCurrentDir cwd(base);

  const auto expand = [&](std::string_view value) {
    std::string out(value);
    if (const auto at = out.find("{base}"); at != std::string::npos) {
      out.replace(at, 6, path_text(base));
    }
    return out;
  };
  const std::string values[] = {expand(c.nuv_home), expand(c.local_app_data),
                                expand(c.user_profile), expand(c.xdg_data_home), expand(c.home)};
  const ScopedEnv env[] = {
      {"NUV_HOME", setting(c.nuv_home, values[0])},
      {"LOCALAPPDATA", setting(c.local_app_data, values[1])},
      {"USERPROFILE", setting(c.user_profile, values[2])},
      {"XDG_DATA_HOME", setting(c.xdg_data_home, values[3])},
      {"HOME", setting(c.home, values[4])},
  };

  if (!c.fatal.empty()) {
    try {
      const fs::path home = home_dir();
      FAIL() << "expected a fatal error, got " << home;
    } catch (const FatalError& error) {
      const std::string what = error.what();
      EXPECT_EQ(what.substr(0, c.fatal.size()), c.fatal) << what;
      EXPECT_GT(what.size(), c.fatal.ends_with(": ") ? c.fatal.size() : 0) << "no cause: " << what;
    }
    return;
  }

#ifndef _WIN32
  // A known umask, so that the usual mode of a created parent is known too.
  const ScopedUmask umask(022);
  const fs::path expected_before = base / c.expected_home;
  const bool existed = fs::exists(expected_before);
  const fs::perms mode_before = existed ? fs::status(expected_before).permissions() : fs::perms{};
#endif
  const fs::path home = home_dir();
  const fs::path expected = base / c.expected_home;
  EXPECT_TRUE(fs::equivalent(fs::absolute(home), expected)) << home << " vs " << expected;
#ifndef _WIN32
  // A home that nuv creates is private to its user; its missing parents get the usual mode,
  // and an existing home keeps its own.
  const fs::perms mode = fs::status(expected).permissions();
  if (existed) {
    EXPECT_EQ(mode, mode_before);
  } else {
    EXPECT_EQ(mode, fs::perms::owner_all);
    for (fs::path parent = expected.parent_path(); parent != base; parent = parent.parent_path()) {
      EXPECT_EQ(fs::status(parent).permissions(), static_cast<fs::perms>(0755)) << parent;
    }
  }
#endif
  EXPECT_TRUE(path_exists(home));
  // The relative case stays relative: it is taken against the current directory.
  EXPECT_EQ(home.is_relative(), c.expected_home == "AppData/Local/nuv") << home;
}

INSTANTIATE_TEST_SUITE_P(Cases, HomeResolution, testing::ValuesIn(kHomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Owlery, EveryBuilderFailsWhenNoHomeCanBeFound) {
  const ScopedEnv env[] = {{"NUV_HOME", std::nullopt},
                           {"LOCALAPPDATA", std::nullopt},
                           {"USERPROFILE", std::nullopt},
                           {"XDG_DATA_HOME", std::nullopt},
                           {"HOME", std::nullopt}};
  const std::function<fs::path()> builders[] = {home_dir, owlery_dir, status_dir,
                                                [] { return perch_dir("x"); },
                                                [] { return ready_path("x"); }};
  for (const auto& build : builders) {
    EXPECT_THROW(build(), FatalError);
  }
}

TEST(Owlery, EnvIsTextForAnySetValueThatIsText) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false},
      {"", true},
      {"owl-1", true},
      {"\xc3\xbc", true},
#ifndef _WIN32
      // Only POSIX can hold bytes that are not UTF-8; Windows has the case below.
      {"owl-\xff", false},
#endif
  };
  for (const auto& [value, expected] : cases) {
    const ScopedEnv env("NUV_TEST_VARIABLE", value);
    EXPECT_EQ(env_is_text("NUV_TEST_VARIABLE"), expected) << value.value_or("<unset>");
  }
}

#ifdef _WIN32
// Windows keeps the environment as UTF-16; a value with an unpaired surrogate is not valid
// Unicode. NUV_HOME and LOCALAPPDATA holding one are passed over, USERPROFILE is fatal.
TEST(Owlery, WindowsValuesWithUnpairedSurrogatesAreNotUnicode) {
  const TempHome temp;
  // Each ScopedEnv restores its variable afterwards; the raw values are set past it.
  const ScopedEnv env[] = {{"NUV_HOME", "x"}, {"LOCALAPPDATA", "x"}, {"USERPROFILE", "x"}};
  const std::wstring lone = temp.path().wstring() + L"\\lone\xD800";
  const std::wstring profile = (temp.path() / "up").wstring();
  ASSERT_TRUE(SetEnvironmentVariableW(L"NUV_HOME", lone.c_str()));
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", lone.c_str()));
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", profile.c_str()));
  EXPECT_TRUE(fs::equivalent(home_dir(), temp.path() / "up" / "AppData" / "Local" / "nuv"));

  EXPECT_FALSE(env_is_text("NUV_HOME"));
  EXPECT_TRUE(env_is_text("USERPROFILE"));

  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", lone.c_str()));
  EXPECT_FALSE(env_is_text("USERPROFILE"));
  try {
    const fs::path home = home_dir();
    FAIL() << "expected a fatal error, got " << path_text(home);
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(),
                 "LOCALAPPDATA or USERPROFILE must be set on Windows: USERPROFILE is not valid "
                 "Unicode");
  }
}
#endif

TEST(Owlery, NuvHomeExistingCreatesNothingUntilOwleryIsAsked) {
  const TempHome temp;
  EXPECT_EQ(home_dir(), temp.path());
  EXPECT_TRUE(tree(temp.path()).empty());
  EXPECT_EQ(owlery_dir(), temp.path() / "owlery");
  EXPECT_EQ(status_dir(), temp.path() / "status");
  EXPECT_EQ(tree(temp.path()), (std::vector<std::string>{"owlery", "status"}));
  EXPECT_TRUE(is_dir(temp.path() / "owlery"));
  EXPECT_TRUE(is_dir(temp.path() / "status"));
}

TEST(Owlery, PerchPathsCreateNothingBelowTheOwlery) {
  const TempHome temp;
  EXPECT_EQ(perch_dir("x"), temp.path() / "owlery" / "x");
  EXPECT_EQ(ready_path("x"), temp.path() / "owlery" / "x" / "ready");
  EXPECT_EQ(perch_dir("\xc3\xbc"), temp.path() / "owlery" / path_from_utf8("\xc3\xbc"));
  EXPECT_EQ(tree(temp.path()), (std::vector<std::string>{"owlery"}));
}

TEST(Owlery, PlainFilesStandingForDirectoriesAreReturnedWithoutComplaint) {
  const TempHome temp;
  touch(temp.path() / "owlery");
  EXPECT_EQ(owlery_dir(), temp.path() / "owlery");
  EXPECT_FALSE(is_dir(temp.path() / "owlery"));
}

TEST(Owlery, SubdirectoriesThatCannotBeCreatedAreFatal) {
  const TempHome temp;
  touch(temp.path() / "file-home");
  const ScopedEnv home("NUV_HOME", path_text(temp.path() / "file-home"));
  const std::pair<std::function<fs::path()>, std::string> cases[] = {
      {owlery_dir, "Failed to create owlery directory: "},
      {status_dir, "Failed to create status directory: "},
      {[] { return perch_dir("x"); }, "Failed to create owlery directory: "},
  };
  for (const auto& [build, message] : cases) {
    try {
      build();
      ADD_FAILURE() << "expected " << message;
    } catch (const FatalError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(message)) << error.what();
    }
  }
}

TEST(Owlery, ConcurrentCreationOfTheSameTreeSucceedsEverywhere) {
  const TempHome temp;
  const fs::path deep = temp.path() / "one" / "two" / "three";
  const ScopedEnv home("NUV_HOME", path_text(deep));
  constexpr int kThreads = 8;
  std::array<std::optional<fs::path>, kThreads> owleries;
  std::array<std::string, kThreads> errors;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        try {
          if (i % 2 == 1) status_dir();
          owleries[i] = owlery_dir();
        } catch (const std::exception& error) {
          errors[i] = error.what();
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(owleries[i], deep / "owlery");
  }
  EXPECT_TRUE(is_dir(deep / "status"));
}

struct IdCase {
  std::string_view id;
  bool valid;
};

TEST(Owlery, ValidPerchIdIsOneNormalComponent) {
  using namespace std::string_view_literals;
  const IdCase cases[] = {
      {"x", true},
      {"owl-1", true},
      {"...", true},
      {".hidden", true},
      {"\xc3\xbc"
       "ber",
       true},
      {"a b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/abs", false},
      {"a\\b", false},
      {"c:", false},
      {"C:x", false},
      {"a\0b"sv, false},
      {"x\0"sv, false},
  };
  for (const IdCase& c : cases) {
    EXPECT_EQ(is_valid_perch_id(c.id, IdRules::Posix), c.valid)
        << "id of " << c.id.size() << " bytes: " << c.id;
    // Windows refuses more, never less.
    if (!c.valid) {
      EXPECT_FALSE(is_valid_perch_id(c.id, IdRules::Windows)) << c.id;
    }
  }
}

// Names that Win32 would turn into another file: valid ids on POSIX, invalid on Windows.
// Their neighbours that Win32 leaves alone stay valid on both.
TEST(Owlery, WindowsAlsoRefusesNamesWin32Rewrites) {
  const std::string_view rewritten[] = {"bob.",
                                        "bob ",
                                        "...",
                                        "carol. .",
                                        "x ..",
                                        "CON",
                                        "con",
                                        "Con.txt",
                                        "nul.txt",
                                        "NUL.tar.gz",
                                        "nul .txt",
                                        "PRN",
                                        "aux",
                                        "AuX.c",
                                        "COM0",
                                        "com9",
                                        "Com1.log",
                                        "LPT1",
                                        "lpt9",
                                        "COM\xc2\xb9",
                                        "com\xc2\xb2",
                                        "LPT\xc2\xb3",
                                        "lpt\xc2\xb9.txt",
                                        "a<b",
                                        "a>b",
                                        "a\"b",
                                        "a|b",
                                        "a?b",
                                        "a*b",
                                        "*",
                                        "a\x01",
                                        "\x1f!",
                                        "tab\tid",
                                        "new\nline"};
  for (const std::string_view id : rewritten) {
    EXPECT_TRUE(is_valid_perch_id(id, IdRules::Posix)) << id;
    EXPECT_FALSE(is_valid_perch_id(id, IdRules::Windows)) << id;
  }
  // ("COM" with a superscript 4, U+2074, is no device: only 1, 2 and 3 are.)
  const std::string_view kept[] = {"bob",
                                   "b.ob",
                                   ".bob",
                                   "a b",
                                   " bob",
                                   "CON1",
                                   "console",
                                   "nullable",
                                   "auxiliary",
                                   "prn_1",
                                   "COM",
                                   "LPT",
                                   "COM10",
                                   "lpt0x",
                                   "comx",
                                   "a.nul",
                                   "x.con.txt",
                                   " nul",
                                   "COM\xe2\x81\xb4",
                                   "\xc3\xbc-ber",
                                   "a\x7f!",
                                   "a+b=c",
                                   "o'wl",
                                   "~bob",
                                   "bob!"};
  for (const std::string_view id : kept) {
    EXPECT_TRUE(is_valid_perch_id(id, IdRules::Posix)) << id;
    EXPECT_TRUE(is_valid_perch_id(id, IdRules::Windows)) << id;
  }
  EXPECT_EQ(is_valid_perch_id("bob."), kPlatformIdRules == IdRules::Posix);
}

TEST(Owlery, InvalidIdsAreNeverJoined) {
  using namespace std::string_view_literals;
  const TempHome temp;
  for (std::string_view id : {".."sv, "../x"sv, "a\\b"sv, "c:"sv, "a\0b"sv, ""sv}) {
    EXPECT_THROW(perch_dir(id), std::invalid_argument) << id;
    EXPECT_THROW(ready_path(id), std::invalid_argument) << id;
  }
  EXPECT_FALSE(path_exists(temp.path() / "x"));
}

TEST(Owlery, FatalErrorJoinsMessageAndCause) {
  const FatalError error("Failed to create owlery directory", "Permission denied");
  EXPECT_STREQ(error.what(), "Failed to create owlery directory: Permission denied");
}

}  // namespace
}  // namespace nuv
