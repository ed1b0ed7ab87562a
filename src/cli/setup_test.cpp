// nuv setup: the host configurations it writes, merged into every kind of file a user may
// already have, compared whole; and the command as a process.
#include "cli/setup.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nuv::cli::agent_host_name;
using nuv::cli::AgentHost;
using nuv::cli::SetupAction;
using nuv::cli::SetupScope;

// Every request uses this path, so the expected texts below contain it word for word; it is a
// plain word, so it is written unquoted.
constexpr const char* kNuv = "/opt/nuv/bin/nuv";

// Claude Code's settings.json written where there was none (or an empty file).
constexpr std::string_view kFreshSettings = R"({
  "hooks": {
    "SessionStart": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "/opt/nuv/bin/nuv hook session-start --host claude"
          }
        ]
      }
    ],
    "UserPromptSubmit": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "/opt/nuv/bin/nuv hook prompt --host claude"
          }
        ]
      }
    ],
    "PostToolBatch": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "/opt/nuv/bin/nuv hook post-tool --host claude"
          }
        ]
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "/opt/nuv/bin/nuv hook stop --host claude"
          },
          {
            "type": "command",
            "command": "/opt/nuv/bin/nuv hook wait --host claude --timeout 3600",
            "async": true,
            "asyncRewake": true,
            "timeout": 3600
          }
        ]
      }
    ],
    "SessionEnd": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "/opt/nuv/bin/nuv hook session-end --host claude"
          }
        ]
      }
    ],
    "PreToolUse": [
      {
        "matcher": "Edit|Write|MultiEdit|NotebookEdit|Bash",
        "hooks": [
          {
            "type": "command",
            "command": "/opt/nuv/bin/nuv hook pre-tool --host claude"
          }
        ]
      }
    ]
  }
}
)";

// ~/.claude.json written where there was none, without NUV_HOME.
constexpr std::string_view kFreshClaudeJson = R"({
  "mcpServers": {
    "nuv": {
      "type": "stdio",
      "command": "/opt/nuv/bin/nuv",
      "args": [
        "mcp"
      ],
      "env": {}
    }
  }
}
)";

// A user's settings.json (four-space indent) with hooks of its own on events nuv uses.
constexpr std::string_view kUserSettings = R"({
    "model": "opus",
    "hooks": {
        "SessionStart": [
            {
                "hooks": [
                    {
                        "type": "command",
                        "command": "echo started"
                    }
                ]
            }
        ],
        "PreToolUse": [
            {
                "matcher": "Bash",
                "hooks": [
                    {
                        "type": "command",
                        "command": "check-bash"
                    }
                ]
            }
        ]
    },
    "permissions": {
        "allow": []
    }
}
)";

// kUserSettings after setup: the user's groups first, nuv's after them.
constexpr std::string_view kUserSettingsInstalled = R"({
    "model": "opus",
    "hooks": {
        "SessionStart": [
            {
                "hooks": [
                    {
                        "type": "command",
                        "command": "echo started"
                    }
                ]
            },
            {
                "hooks": [
                    {
                        "type": "command",
                        "command": "/opt/nuv/bin/nuv hook session-start --host claude --home /home/u/.nuv"
                    }
                ]
            }
        ],
        "PreToolUse": [
            {
                "matcher": "Bash",
                "hooks": [
                    {
                        "type": "command",
                        "command": "check-bash"
                    }
                ]
            },
            {
                "matcher": "Edit|Write|MultiEdit|NotebookEdit|Bash",
                "hooks": [
                    {
                        "type": "command",
                        "command": "/opt/nuv/bin/nuv hook pre-tool --host claude --home /home/u/.nuv"
                    }
                ]
            }
        ],
        "UserPromptSubmit": [
            {
                "hooks": [
                    {
                        "type": "command",
                        "command": "/opt/nuv/bin/nuv hook prompt --host claude --home /home/u/.nuv"
                    }
                ]
            }
        ],
        "PostToolBatch": [
            {
                "hooks": [
                    {
                        "type": "command",
                        "command": "/opt/nuv/bin/nuv hook post-tool --host claude --home /home/u/.nuv"
                    }
                ]
            }
        ],
        "Stop": [
            {
                "hooks": [
                    {
                        "type": "command",
                        "command": "/opt/nuv/bin/nuv hook stop --host claude --home /home/u/.nuv"
                    },
                    {
                        "type": "command",
                        "command": "/opt/nuv/bin/nuv hook wait --host claude --home /home/u/.nuv --timeout 3600",
                        "async": true,
                        "asyncRewake": true,
                        "timeout": 3600
                    }
                ]
            }
        ],
        "SessionEnd": [
            {
                "hooks": [
                    {
                        "type": "command",
                        "command": "/opt/nuv/bin/nuv hook session-end --host claude --home /home/u/.nuv"
                    }
                ]
            }
        ]
    },
    "permissions": {
        "allow": []
    }
}
)";

// A ~/.claude.json with another MCP server and other keys.
constexpr std::string_view kUserClaudeJson = R"({
  "numStartups": 3,
  "mcpServers": {
    "other": {
      "type": "stdio",
      "command": "other-server",
      "args": [],
      "env": {}
    }
  },
  "projects": {}
}
)";

// kUserClaudeJson after setup with NUV_HOME=/home/u/.nuv.
constexpr std::string_view kUserClaudeJsonInstalled = R"({
  "numStartups": 3,
  "mcpServers": {
    "other": {
      "type": "stdio",
      "command": "other-server",
      "args": [],
      "env": {}
    },
    "nuv": {
      "type": "stdio",
      "command": "/opt/nuv/bin/nuv",
      "args": [
        "mcp"
      ],
      "env": {
        "NUV_HOME": "/home/u/.nuv"
      }
    }
  },
  "projects": {}
}
)";

// Codex's config.toml with comments, a multi-line string that looks like nuv's header, another
// server and an older nuv table split over a sub-table.
constexpr std::string_view kCodexToml = R"(# Codex settings
model = "gpt-5" # inline comment
notes = """
[mcp_servers.nuv]
not a table
"""

[mcp_servers.other]
command = "other-server"
args = ["--stdio"]

# nuv, from an older setup
[mcp_servers.nuv]
command = "/old/nuv"   # old path
args = ["mcp"]

[mcp_servers.nuv.env]
NUV_HOME = "/old/home"

# profiles below
[profiles.fast]
model = "gpt-5-mini"
)";

// kCodexToml after setup: nuv's keys rewritten where they stand, every other byte kept.
constexpr std::string_view kCodexTomlInstalled = R"(# Codex settings
model = "gpt-5" # inline comment
notes = """
[mcp_servers.nuv]
not a table
"""

[mcp_servers.other]
command = "other-server"
args = ["--stdio"]

# nuv, from an older setup
[mcp_servers.nuv]
command = "/opt/nuv/bin/nuv"
args = ["mcp"]

[mcp_servers.nuv.env]
NUV_HOME = "/home/u/.nuv"

# profiles below
[profiles.fast]
model = "gpt-5-mini"
)";

// Returns nothing when the file cannot be opened. A "no file" state before a run then compares
// equal to a "no file" state after it.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parent folders are created, and the bytes are written in binary, so the CRLF and
// no-final-newline cases reach the disk exactly as given.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A scratch user home and project folder; HOME and USERPROFILE point at the home, so nothing
// can reach the real one.
class SetupTest : public ::testing::Test {
 protected:
  // HOME and USERPROFILE both name the scratch home, so setup's user files resolve there on POSIX
  // and on Windows alike.
  SetupTest()
      : home_(temp_.path() / "home"),
        project_(temp_.path() / "project"),
        home_env_("HOME", nuv::path_text(home_)),
        profile_env_("USERPROFILE", nuv::path_text(home_)),
        codex_env_("CODEX_HOME", std::nullopt) {
    // Both folders must exist from the start, because tests call fs::is_empty(home_) and iterate
    // project_.
    fs::create_directories(home_);
    fs::create_directories(project_);
  }

  // Host-specific folder fields are left unset, so user files resolve under home_ at the paths
  // settings(), codex_toml() and the others give.
  nuv::cli::SetupRequest request(AgentHost host, SetupAction action = SetupAction::Install,
                                 bool dry_run = false) const {
    nuv::cli::SetupRequest r;
    r.host = host;
    r.action = action;
    r.dry_run = dry_run;
    r.nuv = kNuv;
    r.nuv_home = nuv_home_;
    r.home = home_;
    r.project = project_;
    return r;
  }

  std::expected<nuv::cli::SetupOutcome, std::string> run(AgentHost host,
                                                         SetupAction action = SetupAction::Install,
                                                         bool dry_run = false) const {
    return nuv::cli::setup_run(request(host, action, dry_run));
  }

  fs::path settings() const { return home_ / ".claude" / "settings.json"; }
  fs::path claude_json() const { return home_ / ".claude.json"; }
  fs::path codex_toml() const { return home_ / ".codex" / "config.toml"; }
  fs::path codex_hooks() const { return home_ / ".codex" / "hooks.json"; }
  fs::path gemini() const { return home_ / ".gemini" / "settings.json"; }
  // += appends to the file name with no separator, so settings.json becomes
  // settings.json.nuv-backup.
  static fs::path backup(const fs::path& path) {
    fs::path b = path;
    b += ".nuv-backup";
    return b;
  }

  // Members are initialised in declaration order, so temp_ exists before home_ and project_ are
  // built from its path.
  nuv_test::TempHome temp_;
  fs::path home_;
  fs::path project_;
  nuv_test::ScopedEnv home_env_;
  nuv_test::ScopedEnv profile_env_;
  nuv_test::ScopedEnv codex_env_;
  // Empty by default. Tests set it before calling request() or run(), and each call copies its
  // current value.
  std::optional<std::string> nuv_home_;
};

// The configurations a user may already have, each with what setup must leave in both of
// Claude Code's files.
struct ClaudeCase {
  const char* name;
  // nullopt means no file, while "" means an empty file; the two cases differ on removal.
  std::optional<std::string_view> settings;     // nothing: no file
  std::optional<std::string_view> claude_json;  // nothing: no file
  std::optional<std::string> nuv_home;
  std::string_view settings_installed;
  std::string_view claude_json_installed;
};

const std::vector<ClaudeCase>& claude_cases() {
  // Three starting states for the same steps: no files, empty files, and files holding the user's
  // own hooks and server.
  static const std::vector<ClaudeCase> cases = {
      {"none", std::nullopt, std::nullopt, std::nullopt, kFreshSettings, kFreshClaudeJson},
      {"empty", "", "", std::nullopt, kFreshSettings, kFreshClaudeJson},
      {"other_hooks_and_server", kUserSettings, kUserClaudeJson, "/home/u/.nuv",
       kUserSettingsInstalled, kUserClaudeJsonInstalled},
  };
  return cases;
}

TEST_F(SetupTest, ClaudeTableInstallTwiceCheckDryRunRemove) {
  for (const auto& c : claude_cases()) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh home, so no file or backup from the previous case is left
    // over.
    fs::remove_all(home_);
    fs::create_directories(home_);
    nuv_home_ = c.nuv_home;
    if (c.settings) write_file(settings(), *c.settings);
    if (c.claude_json) write_file(claude_json(), *c.claude_json);
    // Read after writing, so for the "none" case both values are nullopt.
    const auto settings_before = read_file(settings());
    const auto claude_json_before = read_file(claude_json());

    // --check before: not installed, exit 1 in the CLI, nothing written.
    const auto check_before = run(AgentHost::Claude, SetupAction::Check);
    ASSERT_TRUE(check_before.has_value()) << check_before.error();
    EXPECT_FALSE(check_before->up_to_date);

    // --dry-run: a diff, and the files exactly as they were.
    const auto dry = run(AgentHost::Claude, SetupAction::Install, true);
    ASSERT_TRUE(dry.has_value()) << dry.error();
    // files[0] is settings.json and files[1] is .claude.json.
    ASSERT_EQ(dry->files.size(), 2u);
    const std::string& diff = dry->files[0].diff;
    const auto added = diff.find("\"command\": \"/opt/nuv/bin/nuv hook prompt --host claude");
    ASSERT_NE(added, std::string::npos) << diff;
    // rfind gives the start of the line holding the prompt hook's command, and that line must be
    // an added line in the diff.
    EXPECT_EQ(diff[diff.rfind('\n', added) + 1], '+') << diff;
    EXPECT_EQ(read_file(settings()), settings_before);
    EXPECT_EQ(read_file(claude_json()), claude_json_before);
    // A dry run writes no backup either.
    EXPECT_FALSE(fs::exists(backup(settings())));

    // Install: whole files as expected; the previous versions kept as backups.
    const auto installed = run(AgentHost::Claude);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(settings()), std::string(c.settings_installed));
    EXPECT_EQ(read_file(claude_json()), std::string(c.claude_json_installed));
    // The "empty" case reports "updated", because an empty file exists.
    EXPECT_EQ(installed->files[0].change, c.settings ? "updated" : "created");
    // For "none" there is no backup, and both sides are nullopt; for "empty" the backup is the
    // empty text.
    EXPECT_EQ(read_file(backup(settings())), settings_before);
    EXPECT_EQ(read_file(backup(claude_json())), claude_json_before);

    // Twice: byte-identical, nothing reported, the backups untouched.
    write_file(backup(settings()), "marker");
    const auto again = run(AgentHost::Claude);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->up_to_date);
    for (const auto& file : again->files) {
      EXPECT_EQ(file.change, "unchanged");
      EXPECT_TRUE(file.actions.empty());
    }
    EXPECT_EQ(read_file(settings()), std::string(c.settings_installed));
    EXPECT_EQ(read_file(claude_json()), std::string(c.claude_json_installed));
    EXPECT_EQ(read_file(backup(settings())), "marker");

    const auto check_after = run(AgentHost::Claude, SetupAction::Check);
    ASSERT_TRUE(check_after.has_value()) << check_after.error();
    EXPECT_TRUE(check_after->up_to_date);

    // --remove: exactly what setup added goes; a file it created goes with its last entry.
    const auto removed = run(AgentHost::Claude, SetupAction::Remove);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    // The settings' backup is no longer the user's version, so only nuv's lines go: an empty
    // file becomes no file. .claude.json comes back from its backup, byte for byte.
    EXPECT_EQ(read_file(claude_json()), claude_json_before);
    // Non-empty originals come back byte for byte, while the "none" and "empty" cases both end
    // with no settings file.
    if (c.settings && !c.settings->empty()) {
      EXPECT_EQ(read_file(settings()), settings_before);
    } else {
      EXPECT_FALSE(fs::exists(settings()));
    }
    // Nothing of nuv's is left, so a second removal has nothing to change.
    const auto removed_again = run(AgentHost::Claude, SetupAction::Remove);
    ASSERT_TRUE(removed_again.has_value()) << removed_again.error();
    EXPECT_TRUE(removed_again->up_to_date);
  }
}

TEST_F(SetupTest, OlderNuvEntriesAreReplacedAndTheUsersKept) {
  // A hand-written nuv hook of its own group, and one inside a group of the user's.
  write_file(settings(), R"({
  "hooks": {
    "UserPromptSubmit": [
      {"hooks": [{"type": "command", "command": "nuv hook prompt"}]}
    ],
    "Stop": [
      {"hooks": [{"type": "command", "command": "notify-send done"},
                 {"type": "command", "command": "'/old path/nuv' hook stop", "timeout": 5}]}
    ],
    "PostToolUse": [
      {"hooks": [{"type": "command", "command": "/usr/bin/nuv hook post-tool"}]}
    ]
  }
}
)");
  // Covers three older shapes: nuv's own group on an event still used, a nuv handler inside a
  // user's group, and an event setup no longer writes.
  const auto installed = run(AgentHost::Claude);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const auto json = nlohmann::ordered_json::parse(*read_file(settings()));
  const auto& hooks = json["hooks"];
  // nuv's own group is rewritten in place; PostToolUse, which setup no longer uses, is gone.
  EXPECT_EQ(
      hooks["UserPromptSubmit"],
      nlohmann::ordered_json::parse(
          R"([{"hooks":[{"type":"command","command":"/opt/nuv/bin/nuv hook prompt --host claude"}]}])"));
  // The only group under PostToolUse was nuv's, so the event key goes with it.
  EXPECT_FALSE(hooks.contains("PostToolUse"));
  ASSERT_EQ(hooks["Stop"].size(), 2u);
  // The old handler, with its timeout, is taken out of the user's group, and only notify-send is
  // left.
  EXPECT_EQ(hooks["Stop"][0],
            nlohmann::ordered_json::parse(
                R"({"hooks":[{"type":"command","command":"notify-send done"}]})"));
  // nuv's group is second, and its second handler is the wait.
  EXPECT_EQ(hooks["Stop"][1]["hooks"][1]["command"],
            "/opt/nuv/bin/nuv hook wait --host claude --timeout 3600");
  EXPECT_EQ(hooks["Stop"][1]["hooks"][1]["asyncRewake"], true);
  const auto again = run(AgentHost::Claude);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->up_to_date);
}

TEST_F(SetupTest, CodexTomlKeepsCommentsAndOtherTables) {
  nuv_home_ = "/home/u/.nuv";
  write_file(codex_toml(), kCodexToml);
  const auto check_before = run(AgentHost::Codex, SetupAction::Check);
  ASSERT_TRUE(check_before.has_value()) << check_before.error();
  EXPECT_FALSE(check_before->up_to_date);
  // The older table counts as an update of the server, not an addition.
  EXPECT_EQ(check_before->files[0].actions, std::vector<std::string>{"mcp server nuv updated"});
  const auto dry = run(AgentHost::Codex, SetupAction::Install, true);
  ASSERT_TRUE(dry.has_value()) << dry.error();
  // The old command line, inline comment included, is replaced as a whole line.
  EXPECT_NE(dry->files[0].diff.find("-command = \"/old/nuv\"   # old path\n"
                                    "+command = \"/opt/nuv/bin/nuv\"\n"),
            std::string::npos)
      << dry->files[0].diff;
  EXPECT_EQ(read_file(codex_toml()), std::string(kCodexToml));
  EXPECT_FALSE(fs::exists(codex_hooks()));

  const auto installed = run(AgentHost::Codex);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(read_file(codex_toml()), std::string(kCodexTomlInstalled));
  // The file already held an older nuv's table: it is not the user's own version to back up.
  EXPECT_FALSE(fs::exists(backup(codex_toml())));
  const auto hooks = nlohmann::ordered_json::parse(*read_file(codex_hooks()));
  EXPECT_EQ(
      hooks["hooks"]["PreToolUse"],
      nlohmann::ordered_json::parse(
          R"([{"matcher":"apply_patch|Bash","hooks":[{"type":"command","command":"/opt/nuv/bin/nuv hook pre-tool --host codex --home /home/u/.nuv"}]}])"));
  // Events appear in the order setup writes them, with PreToolUse last.
  std::vector<std::string> events;
  for (const auto& [event, groups] : hooks["hooks"].items()) events.push_back(event);
  EXPECT_EQ(events, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PostToolUse",
                                              "Stop", "SessionEnd", "PreToolUse"}));

  const auto again = run(AgentHost::Codex);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->up_to_date);
  EXPECT_EQ(read_file(codex_toml()), std::string(kCodexTomlInstalled));
  const auto check_after = run(AgentHost::Codex, SetupAction::Check);
  ASSERT_TRUE(check_after.has_value()) << check_after.error();
  EXPECT_TRUE(check_after->up_to_date);

  // Remove: nuv's table goes, the comment above it (the user's) and everything else stay.
  const auto removed = run(AgentHost::Codex, SetupAction::Remove);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  std::string expected(kCodexToml);
  // Searching for the header followed by "command" skips the look-alike inside the multi-line
  // string, which is followed by "not a table".
  const auto from = expected.find("[mcp_servers.nuv]\ncommand");
  const auto to = expected.find("# profiles below");
  expected.erase(from, to - 1 - from);  // the blank line before "# profiles below" stays
  EXPECT_EQ(read_file(codex_toml()), expected);
  // hooks.json held only nuv's hooks, so removal deletes it.
  EXPECT_FALSE(fs::exists(codex_hooks()));
}

TEST_F(SetupTest, CodexTomlWithoutNuvRoundTrips) {
  // Install then remove gives back the very bytes, with and without a final newline.
  for (std::string_view original :
       {std::string_view("# only comments\n"), std::string_view("model = \"m\"\n\n[a.b]\nx = 1"),
        std::string_view("")}) {
    SCOPED_TRACE(std::string(original));
    write_file(codex_toml(), original);
    ASSERT_TRUE(run(AgentHost::Codex).has_value());
    const auto text = read_file(codex_toml());
    ASSERT_TRUE(text.has_value());
    // With nuv_home_ unset, the table is written with command and args and no env.
    EXPECT_NE(text->find("[mcp_servers.nuv]\ncommand = \"/opt/nuv/bin/nuv\"\nargs = [\"mcp\"]\n"),
              std::string::npos)
        << *text;
    ASSERT_TRUE(run(AgentHost::Codex, SetupAction::Remove).has_value());
    EXPECT_EQ(read_file(codex_toml()), std::string(original));
    // Removal also clears away the backup that install made.
    EXPECT_FALSE(fs::exists(backup(codex_toml())));
  }
}

TEST_F(SetupTest, FilesItCannotEditAreLeftUntouched) {
  struct Case {
    AgentHost host;
    fs::path path;
    std::string text;
    std::string error;
    // remove_fails false covers a Stop that is an object: removal finds nothing of nuv's there and
    // leaves the file as it is.
    bool remove_fails = true;  // false: a removal finds nothing of nuv's and changes nothing
  };
  // The Codex cases show that a nuv server written as an inline table or as dotted keys is
  // refused, because the text edit needs its own header.
  const std::vector<Case> cases = {
      {AgentHost::Claude, settings(), "{ \"hooks\": ", "not valid JSON"},
      {AgentHost::Claude, settings(), "[1, 2]\n", "not a JSON object"},
      {AgentHost::Claude, settings(), "{\"hooks\": []}\n", "\"hooks\" is not an object"},
      {AgentHost::Claude, settings(), "{\"hooks\": {\"Stop\": {}}}\n",
       "hooks\".Stop is not an array", false},
      {AgentHost::Claude, claude_json(), "{\"mcpServers\": 3}\n",
       "\"mcpServers\" is not an object"},
      {AgentHost::Gemini, gemini(), "{\n  // a comment\n}\n", "not valid JSON"},
      {AgentHost::Codex, codex_toml(), "model = \n", "not valid TOML"},
      {AgentHost::Codex, codex_toml(), "[mcp_servers]\nnuv = { command = \"x\" }\n",
       "without its own [mcp_servers.nuv] header"},
      {AgentHost::Codex, codex_toml(), "mcp_servers.nuv.command = \"x\"\n",
       "without its own [mcp_servers.nuv] header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(home_);
    write_file(c.path, c.text);
    for (const auto action : {SetupAction::Install, SetupAction::Remove, SetupAction::Check}) {
      for (const bool dry_run : {false, true}) {
        const auto result = run(c.host, action, dry_run);
        // Every action, with and without a dry run, must fail and name the file, the reason and
        // "untouched".
        if (action == SetupAction::Remove && !c.remove_fails) {
          ASSERT_TRUE(result.has_value()) << result.error();
          EXPECT_TRUE(result->up_to_date);
          continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(nuv::path_text(c.path)), std::string::npos) << result.error();
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        EXPECT_NE(result.error().find("untouched"), std::string::npos) << result.error();
      }
    }
    // Nothing anywhere: not this file, not the host's other file, no backup.
    EXPECT_EQ(read_file(c.path), c.text);
    std::vector<fs::path> present;
    // Only the case's file may exist: no backup, and not the host's other file.
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      if (entry.is_regular_file()) present.push_back(entry.path());
    }
    EXPECT_EQ(present, std::vector<fs::path>{c.path});
  }
}

TEST_F(SetupTest, GeminiSettingsMergeAndRemove) {
  const std::string original = R"({
  "theme": "Default",
  "mcpServers": {
    "other": {
      "command": "other-server"
    }
  },
  "hooks": {
    "BeforeTool": [
      {
        "matcher": "run_shell_command",
        "hooks": [
          {
            "type": "command",
            "command": "audit"
          }
        ]
      }
    ]
  }
})";  // no final newline: kept that way
  write_file(gemini(), original);
  const auto installed = run(AgentHost::Gemini);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const auto text = *read_file(gemini());
  // The missing final newline is kept.
  EXPECT_NE(text.back(), '\n');
  const auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // No new top-level key is added; nuv's entries go inside the keys already there, and their order
  // is kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "mcpServers", "hooks"}));
  // Gemini's entry has no "type", and with nuv_home_ unset it has no env.
  EXPECT_EQ(json["mcpServers"]["nuv"],
            nlohmann::ordered_json::parse(R"({"command":"/opt/nuv/bin/nuv","args":["mcp"]})"));
  // Gemini's event name for each hook word that setup installs.
  const std::map<std::string, std::string> events = {
      {"SessionStart", "session-start"}, {"BeforeAgent", "prompt"},
      {"AfterTool", "post-tool"},        {"AfterAgent", "stop"},
      {"SessionEnd", "session-end"},     {"BeforeTool", "pre-tool"}};
  for (const auto& [event, word] : events) {
    const auto& groups = json["hooks"][event];
    ASSERT_TRUE(groups.is_array()) << event;
    // nuv's group is appended after any group of the user's.
    const auto& ours = groups.back();
    EXPECT_EQ(ours["hooks"][0]["command"], "/opt/nuv/bin/nuv hook " + word + " --host gemini");
    // Only BeforeTool's group carries a matcher.
    EXPECT_EQ(ours.contains("matcher"), event == "BeforeTool") << event;
  }
  EXPECT_EQ(json["hooks"]["BeforeTool"].back()["matcher"], "write_file|replace|run_shell_command");
  EXPECT_EQ(json["hooks"]["BeforeTool"][0]["hooks"][0]["command"], "audit");

  ASSERT_TRUE(run(AgentHost::Gemini, SetupAction::Remove).has_value());
  EXPECT_EQ(read_file(gemini()), original);
}

// A project's files are fit to commit: the command as the caller named it (nuv on PATH by
// default) and no one's home, even when NUV_HOME is set.
TEST_F(SetupTest, ProjectScopeWritesTheProjectsFiles) {
  // NUV_HOME is set to show that project files leave it out all the same.
  nuv_home_ = "/home/u/.nuv";
  auto r = request(AgentHost::Claude);
  r.scope = SetupScope::Project;
  // A bare name must come through as written, not made absolute.
  r.nuv = "nuv";
  ASSERT_TRUE(nuv::cli::setup_run(r).has_value());
  EXPECT_TRUE(fs::exists(project_ / ".claude" / "settings.json"));
  EXPECT_TRUE(fs::exists(project_ / ".mcp.json"));
  r.host = AgentHost::Codex;
  ASSERT_TRUE(nuv::cli::setup_run(r).has_value());
  EXPECT_TRUE(fs::exists(project_ / ".codex" / "config.toml"));
  EXPECT_TRUE(fs::exists(project_ / ".codex" / "hooks.json"));
  r.host = AgentHost::Gemini;
  ASSERT_TRUE(nuv::cli::setup_run(r).has_value());
  EXPECT_TRUE(fs::exists(project_ / ".gemini" / "settings.json"));
  // A project-scope run writes nothing under the home.
  EXPECT_TRUE(fs::is_empty(home_));
  for (const auto& entry : fs::recursive_directory_iterator(project_)) {
    if (!entry.is_regular_file()) continue;
    const auto text = *read_file(entry.path());
    EXPECT_EQ(text.find("NUV_HOME"), std::string::npos) << entry.path() << text;
    EXPECT_EQ(text.find("--home"), std::string::npos) << entry.path() << text;
    EXPECT_EQ(text.find("/opt/nuv"), std::string::npos) << entry.path() << text;
    // Each file holds the bare command in one of the three hosts' forms.
    EXPECT_TRUE(text.find("\"nuv hook ") != std::string::npos ||
                text.find("\"command\": \"nuv\"") != std::string::npos ||
                text.find("command = \"nuv\"") != std::string::npos)
        << entry.path() << text;
  }
}

#ifndef _WIN32
TEST_F(SetupTest, ReadOnlyFilesAreRefusedAndModesKept) {
  nuv_home_ = "/home/u/.nuv";  // kUserSettingsInstalled's home
  write_file(settings(), kUserSettings);
  // Mode 0440: the owner cannot write, so the install must be refused.
  fs::permissions(settings(), fs::perms::owner_read | fs::perms::group_read);
  const auto refused = run(AgentHost::Claude);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("read-only"), std::string::npos) << refused.error();
  EXPECT_EQ(read_file(settings()), std::string(kUserSettings));
  // Setup plans every file before it writes, so the refusal also stops .claude.json from being
  // created.
  EXPECT_FALSE(fs::exists(claude_json()));
  // Looking is still allowed.
  ASSERT_TRUE(run(AgentHost::Claude, SetupAction::Check).has_value());
  ASSERT_TRUE(run(AgentHost::Claude, SetupAction::Install, true).has_value());

  // A private file stays private, and so does its backup.
  fs::permissions(settings(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(run(AgentHost::Claude).has_value());
  // Mode 0600 is kept on the file and is also given to its backup.
  EXPECT_EQ(fs::status(settings()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(backup(settings())).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(settings()), std::string(kUserSettingsInstalled));
}

TEST_F(SetupTest, ASymbolicLinkStaysALinkAndItsTargetIsWritten) {
  nuv_home_ = "/home/u/.nuv";  // kUserSettingsInstalled's home
  const fs::path dotfiles = temp_.path() / "dotfiles";
  write_file(dotfiles / "claude-settings.json", kUserSettings);
  fs::create_directories(settings().parent_path());
  // A relative target, resolved from ~/.claude, points into the dotfiles folder.
  fs::create_symlink("../../dotfiles/claude-settings.json", settings());
  // The second round changes nothing: the link stays a link, and the backup keeps the user's
  // version.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run(AgentHost::Claude).has_value());
    EXPECT_TRUE(fs::is_symlink(settings()));
    EXPECT_EQ(read_file(dotfiles / "claude-settings.json"), std::string(kUserSettingsInstalled));
    EXPECT_EQ(read_file(dotfiles / "claude-settings.json.nuv-backup"), std::string(kUserSettings));
  }
  ASSERT_TRUE(run(AgentHost::Claude, SetupAction::Remove).has_value());
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(read_file(dotfiles / "claude-settings.json"), std::string(kUserSettings));
}
#endif

// Each host's own variable moves its user files; setup writes, checks and removes them there and
// never in the usual place.
TEST_F(SetupTest, EachHostsConfigurationVariableIsHonoured) {
  struct Case {
    const char* variable;
    AgentHost host;
    std::vector<std::string> files;  // under the variable's folder
  };
  const std::vector<Case> cases = {
      {"CLAUDE_CONFIG_DIR", AgentHost::Claude, {"settings.json", ".claude.json"}},
      {"CODEX_HOME", AgentHost::Codex, {"config.toml", "hooks.json"}},
      {"GEMINI_CLI_HOME", AgentHost::Gemini, {".gemini/settings.json"}},
  };
  nuv_home_ = "/home/u/.nuv";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Each variable gets its own folder.
    const fs::path dir = temp_.path() / c.variable;
    auto r = request(c.host);
    if (c.host == AgentHost::Claude) r.claude_config_dir = dir;
    if (c.host == AgentHost::Codex) r.codex_home = dir;
    if (c.host == AgentHost::Gemini) r.gemini_cli_home = dir;
    const auto installed = nuv::cli::setup_run(r);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // Files are reported in this order, and the indexes below depend on it.
    ASSERT_EQ(installed->files.size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      // The names hold '/': in the path's own separators, as setup reports them.
      EXPECT_EQ(installed->files[i].path,
                nuv::path_text(fs::path(dir / c.files[i]).make_preferred()));
      EXPECT_TRUE(fs::exists(dir / c.files[i])) << c.files[i];
    }
    EXPECT_TRUE(fs::is_empty(home_));
    r.action = SetupAction::Check;
    const auto checked = nuv::cli::setup_run(r);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_TRUE(checked->up_to_date);
    r.action = SetupAction::Remove;
    ASSERT_TRUE(nuv::cli::setup_run(r).has_value());
    // Any entry left under the folder after removal fails the case.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      ADD_FAILURE() << "left behind: " << entry.path();
  }

  // The command reads the variables from its environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // The "-cli" suffix keeps these folders apart from the first loop's.
    const fs::path dir = temp_.path() / (std::string(c.variable) + "-cli");
    const auto result =
        nuv_test::run_process({NUV_CLI_PATH, "setup", std::string(agent_host_name(c.host))},
                              {{"HOME", nuv::path_text(home_)},
                               {"USERPROFILE", nuv::path_text(home_)},
                               {c.variable, nuv::path_text(dir)}});
    // The CLI finds each folder only through the variable given in the child's environment.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (const auto& file : c.files) EXPECT_TRUE(fs::exists(dir / file)) << file;
    EXPECT_TRUE(fs::is_empty(home_));
  }
}

// Keys a user adds inside nuv's server entry and its tables stay through every run, and --check
// does not count them.
TEST_F(SetupTest, TheUsersOwnKeysInNuvsEntriesSurvive) {
  struct Case {
    const char* name;
    AgentHost host;
    fs::path path;
    std::string original;
    std::vector<std::string> kept;  // the user's bytes, present after every run
  };
  const std::vector<Case> cases = {
      {"codex",
       AgentHost::Codex,
       codex_toml(),
       "[mcp_servers.nuv]\ncommand = \"/old/nuv\"\nargs = [\"mcp\"]\nstartup_timeout_sec = 20\n\n"
       "[mcp_servers.nuv.tools.send]\napproval_mode = \"approve\"\n",
       {"\nstartup_timeout_sec = 20\n",
        "\n\n[mcp_servers.nuv.tools.send]\napproval_mode = "
        "\"approve\"\n"}},
      {"codex_env_table",
       AgentHost::Codex,
       codex_toml(),
       "[mcp_servers.nuv]\ncommand = \"/old/nuv\"\nargs = [\"mcp\"]\n\n[mcp_servers.nuv.env]\n"
       "RUST_LOG = \"debug\"\n",
       {"[mcp_servers.nuv.env]\nRUST_LOG = \"debug\"\n"}},
      {"gemini",
       AgentHost::Gemini,
       gemini(),
       R"({"mcpServers": {"nuv": {"command": "/old/nuv", "args": ["mcp"], "trust": true, "timeout": 30000, "env": {"DEBUG": "1"}}}})",
       {R"("trust": true, "timeout": 30000, "env": {"DEBUG": "1")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    write_file(c.path, c.original);
    // Setting, dropping and changing the home in turn shows that NUV_HOME is added, removed and
    // rewritten while the user's keys stay.
    for (const auto& home : {std::optional<std::string>("/home/u/.nuv"),
                             std::optional<std::string>(), std::optional<std::string>("/x")}) {
      nuv_home_ = home;
      ASSERT_TRUE(run(c.host).has_value());
      const auto text = *read_file(c.path);
      for (const auto& kept : c.kept) EXPECT_NE(text.find(kept), std::string::npos) << text;
      EXPECT_NE(text.find("/opt/nuv/bin/nuv"), std::string::npos) << text;
      EXPECT_EQ(text.find("/old/nuv"), std::string::npos) << text;
      // NUV_HOME appears only when a home is given.
      EXPECT_EQ(text.find("NUV_HOME") != std::string::npos, home.has_value()) << text;
      if (home) {
        EXPECT_NE(text.find("\"" + *home + "\""), std::string::npos) << text;
      }
      const auto checked = run(c.host, SetupAction::Check);
      ASSERT_TRUE(checked.has_value()) << checked.error();
      // The user's extra keys do not count against up_to_date.
      EXPECT_TRUE(checked->up_to_date) << text;
    }
  }
}

// Install then remove gives back the very bytes: numbers beyond double precision, compact
// objects, odd indents, CRLF, no final newline; also when the backup is gone, so that the
// removal itself has to take out nuv's lines alone.
TEST_F(SetupTest, InstallThenRemoveRestoresTheBytes) {
  struct Case {
    const char* name;
    AgentHost host;
    fs::path path;
    std::string original;
    // The crlf and toml_no_final_newline cases set this false: without the backup, removal does
    // not give back their exact bytes, so they run only with the backup kept.
    bool exact_without_backup = true;
  };
  const std::vector<Case> cases = {
      {"compact_big_number", AgentHost::Claude, settings(),
       R"({"model":"opus","big":123456789012345678901234567890,"x":{"a":[1,2.50,{"b":null}]}})"},
      {"odd_indent", AgentHost::Claude, settings(),
       "{\n   \"n\" : -0.0,\n   \"hooks\" : {\n      \"Stop\": [ {\"hooks\": [{\"type\": "
       "\"command\", \"command\": \"say done\"}]} ]\n   }\n}\n"},
      {"crlf", AgentHost::Claude, claude_json(),
       "{\r\n  \"numStartups\": 3,\r\n  \"mcpServers\": {}\r\n}\r\n", false},
      {"gemini_tabs", AgentHost::Gemini, gemini(),
       "{\n\t\"theme\": \"Default\",\n\t\"f\": 1.0000000000000000001\n}"},
      {"toml_user_keys", AgentHost::Codex, codex_toml(),
       "# mine\nmodel = \"m\"  # why\n\n[profiles.x]\nmodel = \"y\"\n"},
      {"toml_no_final_newline", AgentHost::Codex, codex_toml(),
       "model = \"m\"\n[mcp_servers.other]\ncommand = \"x\"", false},
  };
  for (const auto& c : cases) {
    for (const bool keep_backup : {true, false}) {
      if (!keep_backup && !c.exact_without_backup) continue;
      SCOPED_TRACE(std::string(c.name) + (keep_backup ? "" : " without backup"));
      fs::remove_all(home_);
      fs::create_directories(home_);
      write_file(c.path, c.original);
      ASSERT_TRUE(run(c.host).has_value());
      const auto installed = *read_file(c.path);
      EXPECT_NE(installed, c.original);
      // The big integer is copied as it stands, not rounded through a double.
      if (c.original.find("123456789012345678901234567890") != std::string::npos) {
        EXPECT_NE(installed.find(R"("big":123456789012345678901234567890,)"), std::string::npos);
      }
      // With the backup gone, removal has to take out nuv's lines by itself.
      if (!keep_backup) fs::remove(backup(c.path));
      const auto removed = run(c.host, SetupAction::Remove);
      ASSERT_TRUE(removed.has_value()) << removed.error();
      EXPECT_EQ(read_file(c.path), c.original);
      EXPECT_FALSE(fs::exists(backup(c.path)));
    }
  }
}

// The backup is the user's own version: made before nuv's first change, never replaced by
// nuv's output, replaced by a later version of the user's that holds nothing of nuv's, and
// nothing at all is left in a home that had none of the files.
TEST_F(SetupTest, BackupsKeepTheUsersVersion) {
  // For every host: install, reinstall with another executable, then remove; the home must end
  // empty.
  for (const auto host : {AgentHost::Claude, AgentHost::Codex, AgentHost::Gemini}) {
    SCOPED_TRACE(std::string(agent_host_name(host)));
    fs::remove_all(home_);
    fs::create_directories(home_);
    nuv_home_ = "/home/u/.nuv";
    ASSERT_TRUE(run(host).has_value());
    auto r = request(host);
    r.nuv = "/elsewhere/nuv";
    // The file now holds nuv's entries, so this run writes no backup from it.
    ASSERT_TRUE(nuv::cli::setup_run(r).has_value());
    r.action = SetupAction::Remove;
    ASSERT_TRUE(nuv::cli::setup_run(r).has_value());
    for (const auto& entry : fs::recursive_directory_iterator(home_))
      ADD_FAILURE() << "left behind: " << entry.path();
  }

  const std::string mine = "{\n  \"model\": \"opus\"\n}\n";
  write_file(settings(), mine);
  ASSERT_TRUE(run(AgentHost::Claude).has_value());
  EXPECT_EQ(read_file(backup(settings())), mine);
  // nuv's own output, changed by setup and by the user, never becomes the backup.
  auto r = request(AgentHost::Claude);
  r.nuv = "/elsewhere/nuv";
  ASSERT_TRUE(nuv::cli::setup_run(r).has_value());
  // The user edits a file that still holds nuv's entries.
  const std::string edited = std::regex_replace(*read_file(settings()), std::regex("opus"), "x");
  write_file(settings(), edited);
  ASSERT_TRUE(run(AgentHost::Claude).has_value());
  // That file holds nuv's entries, so it does not become the backup.
  EXPECT_EQ(read_file(backup(settings())), mine);
  // The edited file is not what setup made of the backup: only nuv's lines go.
  ASSERT_TRUE(run(AgentHost::Claude, SetupAction::Remove).has_value());
  EXPECT_EQ(read_file(settings()), "{\n  \"model\": \"x\"\n}\n");
  // The file was not what setup left, so removal keeps the backup.
  EXPECT_EQ(read_file(backup(settings())), mine);
  // A later version of the user's own, without nuv, is the one kept from then on.
  ASSERT_TRUE(run(AgentHost::Claude).has_value());
  EXPECT_EQ(read_file(backup(settings())), "{\n  \"model\": \"x\"\n}\n");
}

// Hook commands carry the home and, for Codex and Gemini CLI, the idle wait with the host's
// timeout above it; --check and --remove know them.
TEST_F(SetupTest, HooksCarryTheHomeAndTheIdleWait) {
  struct Case {
    AgentHost host;
    fs::path hooks_file;
    std::string stop_event;
    int timeout;  // the host's unit: seconds for Codex, milliseconds for Gemini CLI
  };
  // A wait of 120 seconds gives a host timeout of 150, 30 above the wait, and 150000 in Gemini's
  // milliseconds.
  const std::vector<Case> cases = {{AgentHost::Codex, codex_hooks(), "Stop", 150},
                                   {AgentHost::Gemini, gemini(), "AfterAgent", 150000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(agent_host_name(c.host)));
    // The space in the home makes setup_argument_word double-quote it.
    nuv_home_ = "/home/u/my nuv";
    auto r = request(c.host);
    r.idle_wait = 120;
    ASSERT_TRUE(nuv::cli::setup_run(r).has_value());
    const auto json = nlohmann::json::parse(*read_file(c.hooks_file));
    for (const auto& [event, groups] : json["hooks"].items()) {
      // The last group of each event is nuv's, and its first handler carries --home.
      const std::string command = groups.back()["hooks"][0]["command"];
      EXPECT_NE(command.find(" --home \"/home/u/my nuv\""), std::string::npos) << command;
    }
    const auto& stop = json["hooks"][c.stop_event].back()["hooks"][0];
    EXPECT_EQ(stop["command"], "/opt/nuv/bin/nuv hook stop --host " +
                                   std::string(agent_host_name(c.host)) +
                                   " --home \"/home/u/my nuv\" --wait 120");
    EXPECT_EQ(stop["timeout"], c.timeout);
    r.action = SetupAction::Check;
    EXPECT_TRUE(nuv::cli::setup_run(r)->up_to_date);
    // A different wait, or no wait at all, no longer matches what is installed.
    r.idle_wait = 60;
    EXPECT_FALSE(nuv::cli::setup_run(r)->up_to_date);
    r.idle_wait.reset();
    EXPECT_FALSE(nuv::cli::setup_run(r)->up_to_date);
    r.action = SetupAction::Remove;
    ASSERT_TRUE(nuv::cli::setup_run(r).has_value());
    // Setup's entries were all the file held, so removal deletes it.
    EXPECT_FALSE(fs::exists(c.hooks_file));
  }
  auto claude = request(AgentHost::Claude);
  claude.idle_wait = 120;
  // An idle wait is refused for Claude Code.
  EXPECT_FALSE(nuv::cli::setup_run(claude).has_value());
  auto too_long = request(AgentHost::Codex);
  too_long.idle_wait = 0;
  // An idle wait of 0 is refused.
  EXPECT_FALSE(nuv::cli::setup_run(too_long).has_value());
  // No refused run wrote anything.
  EXPECT_TRUE(fs::is_empty(home_));
}

// Codex is told to review the hooks before they run; the others are not.
TEST_F(SetupTest, CodexIsToldToReviewTheHooks) {
  for (const auto host : {AgentHost::Claude, AgentHost::Codex, AgentHost::Gemini}) {
    // A dry run gives each host's outcome and notes without writing.
    const auto outcome = run(host, SetupAction::Install, true);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const bool told = nuv::cli::setup_text(*outcome).find("open /hooks") != std::string::npos;
    EXPECT_EQ(told, host == AgentHost::Codex) << agent_host_name(host);
    // The note appears in the text for people but never in the JSON record.
    EXPECT_EQ(nuv::cli::setup_json(*outcome).find("open /hooks"), std::string::npos);
  }
}

TEST(SetupWords, CommandsOfNuvAreRecognised) {
  // The command word decides: a quoted path, an upper-case NUV.EXE and leading spaces all count. A
  // word followed by "hook" elsewhere (echo), a folder named nuv, or an unterminated quote do not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"nuv hook prompt", true},
      {"/usr/local/bin/nuv hook stop --host claude", true},
      {"'/a b/nuv' hook wait", true},
      {"'/it'\\''s/nuv' hook wait", true},
      {"\"/a b/nuv\" hook", true},
      {"C:\\tools\\NUV.EXE hook session-end", true},
      {"  nuv   hook", true},
      {"nuv mcp", false},
      {"nuvx hook prompt", false},
      {"nuv hooked", false},
      {"echo nuv hook", false},
      {"/bin/nuv/other hook", false},
      {"'unterminated/nuv hook", false},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(nuv::cli::is_nuv_hook_command(command), expected) << command;
  }
  EXPECT_EQ(nuv::cli::setup_command_word("/opt/nuv/bin/nuv"), "/opt/nuv/bin/nuv");
  EXPECT_EQ(nuv::cli::setup_command_word("/a b/nuv"), "'/a b/nuv'");
  EXPECT_EQ(nuv::cli::setup_command_word("/it's/nuv"), "'/it'\\''s/nuv'");
  EXPECT_EQ(nuv::cli::setup_command_word("C:\\Users\\me\\nuv.exe"), "C:/Users/me/nuv.exe");
  EXPECT_EQ(nuv::cli::setup_command_word("C:\\Program Files\\nuv\\nuv.exe"),
            "'C:/Program Files/nuv/nuv.exe'");
  // A path that starts with '/' keeps its back slash and is single-quoted.
  EXPECT_EQ(nuv::cli::setup_command_word("/odd\\name/nuv"), "'/odd\\name/nuv'");
  const std::vector<std::pair<std::string, std::string>> arguments = {
      {"/home/u/.nuv", "/home/u/.nuv"},
      {"/home/u/my nuv", "\"/home/u/my nuv\""},
      {"C:\\Users\\Me Too\\nuv", "\"C:/Users/Me Too/nuv\""},
      {"/a $b", "'/a $b'"},
      {"/it's mine", "\"/it's mine\""},
      {"/odd\\name", "'/odd\\name'"},
  };
  for (const auto& [value, word] : arguments) {
    EXPECT_EQ(nuv::cli::setup_argument_word(value), word) << value;
  }
  // Each quoted command word that setup writes is recognised again as nuv's.
  for (const auto* path : {"/a b/nuv", "/it's/nuv", "C:\\Program Files\\nuv\\nuv.exe"}) {
    EXPECT_TRUE(nuv::cli::is_nuv_hook_command(nuv::cli::setup_command_word(path) + " hook x"))
        << path;
  }
}

TEST(SetupWords, UnifiedDiff) {
  EXPECT_EQ(nuv::cli::unified_diff("a\nb\n", "a\nb\n", "f"), "");
  EXPECT_EQ(nuv::cli::unified_diff("1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\nX\n6\n7\n8\n", "f"),
            "--- f\n+++ f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n");
  // An empty old side shows as /dev/null with the range 0,0.
  EXPECT_EQ(nuv::cli::unified_diff("", "x\n", "f"), "--- /dev/null\n+++ f\n@@ -0,0 +1,1 @@\n+x\n");
  EXPECT_EQ(nuv::cli::unified_diff("x", "y", "f"),
            "--- f\n+++ f\n@@ -1,1 +1,1 @@\n-x\n\\ No newline at end of file\n+y\n\\ No newline at "
            "end of file\n");
}

// The command as a process: exit codes, the outcome line, NUV_HOME in the server's env.
TEST_F(SetupTest, TheCommand) {
  const std::map<std::string, std::string> env = {{"HOME", nuv::path_text(home_)},
                                                  {"USERPROFILE", nuv::path_text(home_)},
                                                  {"NUV_HOME", nuv::path_text(temp_.path())}};
  const auto nuv_cmd = [&](std::vector<std::string> words) {
    words.insert(words.begin(), NUV_CLI_PATH);
    return nuv_test::run_process(words, env);
  };
  // When setup is not installed, --check exits with 1.
  auto check = nuv_cmd({"setup", "claude", "--check"});
  EXPECT_EQ(check.exit_code, 1) << check.err;
  auto installed = nuv_cmd({"setup", "claude"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const auto outcome = nlohmann::json::parse(installed.out);
  EXPECT_EQ(outcome["files"][0]["change"], "created");
  // files[1] is .claude.json, where the server was added.
  EXPECT_EQ(outcome["files"][1]["actions"][0], "mcp server nuv added");
  const auto server = nlohmann::json::parse(*read_file(claude_json()))["mcpServers"]["nuv"];
  EXPECT_EQ(server["env"]["NUV_HOME"], nuv::path_text(temp_.path()));
  // The running executable by its absolute path (under Wine a drive path, hence the name).
  const fs::path command = nuv::path_from_utf8(server["command"].get<std::string>());
  EXPECT_TRUE(command.is_absolute()) << command;
  EXPECT_EQ(command.filename(), fs::path(NUV_CLI_PATH).filename());
  check = nuv_cmd({"setup", "claude", "--check", "--format", "text"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("installed as setup writes them"), std::string::npos) << check.out;
  // An unknown host, or --remove together with --check, exits with 2.
  EXPECT_EQ(nuv_cmd({"setup", "nope"}).exit_code, 2);
  EXPECT_EQ(nuv_cmd({"setup", "claude", "--remove", "--check"}).exit_code, 2);
  // Codex's user is told to review the hooks, beside the record and not in it.
  const auto codex = nuv_cmd({"setup", "codex"});
  ASSERT_EQ(codex.exit_code, 0) << codex.err;
  // The Codex note goes to stderr, beside the JSON on stdout.
  EXPECT_NE(codex.err.find("open /hooks"), std::string::npos) << codex.err;
  EXPECT_EQ(codex.out.find("open /hooks"), std::string::npos) << codex.out;
  // A hook command's --home is the home that hook acts in, whatever NUV_HOME says.
  const fs::path hook_home = temp_.path() / "hook home";
  const auto hook = nuv_test::run_process(
      {NUV_CLI_PATH, "hook", "session-start", "--host", "claude", "--home",
       nuv::path_text(hook_home)},
      env, R"({"session_id":"s-home","hook_event_name":"SessionStart","source":"startup"})");
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  // The hook creates the home named by --home.
  EXPECT_TRUE(fs::is_directory(hook_home)) << hook.out << hook.err;
  write_file(settings(), "{oops");
  const auto broken = nuv_cmd({"setup", "claude"});
  // A broken file exits with 1, names why, and is left exactly as it was.
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.err.find("not valid JSON"), std::string::npos) << broken.err;
  EXPECT_EQ(read_file(settings()), "{oops");
}

}  // namespace
