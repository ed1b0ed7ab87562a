// nuv setup git: the commit check against reservations in a repository's pre-commit hook.
// The hook file is found the way git finds it (core.hooksPath, else the repository's hooks
// folder). A hook that is already there keeps its own work: a shell script gets nuv's marked
// block right after its first line; any other program is kept beside the hook as
// pre-commit.nuv-chained and called after the check. Removal takes out exactly the bytes setup
// put in, so the original comes back as it was; a second install changes nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/setup.hpp"

namespace nuv::cli {

struct GitSetupRequest {
  SetupAction action = SetupAction::Install;
  bool dry_run = false;
  std::string nuv;                      // the executable the hook runs, as setup writes it
  std::optional<std::string> nuv_home;  // NUV_HOME for the check; nothing leaves it out
  std::filesystem::path dir;            // a folder inside the repository
};

struct GitSetupOutcome {
  std::string hook;     // the pre-commit hook's path
  std::string action;   // "install", "remove" or "check"
  std::string change;   // "created", "updated", "deleted" or "unchanged"
  std::string chained;  // the repository's own hook, kept and called; empty when there is none
  bool up_to_date = true;
  bool dry_run = false;
  std::string diff;  // the hook's change as a unified diff (--dry-run and --check)
};

// nuv's marked block: runs the commit check and stops the commit when it fails.
std::string git_hook_block(std::string_view nuv, const std::optional<std::string>& nuv_home);

// The hook text after installing `block` into `old_text` (nothing: no hook yet). A shell script
// gets the block after its first line (an older block of nuv's is replaced); nothing when the
// hook is some other program, which is then kept and chained (git_chain_text).
std::optional<std::string> git_hook_with_block(const std::optional<std::string>& old_text,
                                               std::string_view block);

// The hook text without nuv's block: the original bytes when the block is as setup wrote it,
// nothing when nothing but setup's own lines would be left.
std::optional<std::string> git_hook_without_block(std::string_view text);

// The hook that runs the check and then the kept program `chained_name` beside it.
std::string git_chain_text(std::string_view block, std::string_view chained_name);

// Runs the set-up in the repository around `request.dir`. Errors: not a repository, git failed,
// a file that cannot be read or written.
std::expected<GitSetupOutcome, std::string> git_setup_run(const GitSetupRequest& request);

std::string git_setup_json(const GitSetupOutcome& outcome);
std::string git_setup_text(const GitSetupOutcome& outcome);

}  // namespace nuv::cli
