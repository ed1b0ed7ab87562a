// The owl's side of presence: join makes an id a live owl, leave takes it off line, whoami
// tells whether it is live.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/info.hpp"
#include "owl/outcomes.hpp"

namespace nuv {

struct JoinRequest {
  std::string id;
  OwlState state = OwlState::Live;
  // The process that keeps the owl alive; by default the one that started this process
  // (the shell that ran the command).
  std::optional<std::uint32_t> pid;
  // Its parent, which keeps the owl alive too; by default the parent of `pid` when `pid` was
  // not given and `shell_alone` is false, else none.
  std::optional<std::uint32_t> parent_pid;
  std::string mode = "cli";
  std::string session_id;
  // Take the id over even while another live process holds it.
  bool force = false;
  // Without `pid`: the shell that ran the command keeps the owl alive alone. For a shell a
  // person types into, whose parent (a terminal multiplexer or emulator) outlives the window.
  bool shell_alone = false;
};

// True for a valid perch id that does not begin with ".": such names are the owlery's own
// files (.registry and its companions), never a perch that join or listen may create.
bool is_claimable_perch_id(std::string_view id);

// Claims the perch: creates the home's missing layout directories and the perch directory,
// writes info.json atomically, then the ready file. Returns the id and whether it is live now.
// The current holder does not block a claimant that is itself or one of its descendants.
// Errors: "invalid perch id: <id>" (also an id beginning with "."; nothing created),
// "pid P is not a live process" (a given pid), "<id> is already live (pid N); use --force to
// take it over, or `nuv leave <id>` first" (nothing changed), or the file-system failure that
// stopped it.
std::expected<WhoamiOutcome, std::string> join_result(const JoinRequest& request);

// Takes the owl off line: removes the perch's ready file and the id's registry row, and
// rewrites info.json to name no process (pid "left", no parent_pid), so that stop ends nothing
// for it; the rest of the record, the spool and its messages stay. Errors: "invalid perch id:
// <id>", "no perch <id>", or the failure to remove the ready file.
std::expected<WhoamiOutcome, std::string> leave_result(std::string_view id);

// Gives the perch `id` back to the owl of `earlier`, the record that the listener `listener`
// (a process) replaced when it started: only while the perch's record still names `listener`,
// and `earlier`'s owl still lives (owl_holder) as `listener` itself or one of its ancestors,
// the shell or agent that joined and then started the listener. Rewrites info.json to
// `earlier` under the claim lock and keeps the ready file; true when it did.
bool give_perch_back(std::string_view id, std::uint32_t listener, const InfoJson& earlier);

// The id and whether its perch is live by the live-perch rule (false for an invalid id).
WhoamiOutcome whoami_result(std::string_view id);

// The directories below the home that the tool's components keep: owlery, psyches/tracked,
// pulses, status and logs_latest. Creates those that are missing; the error names the first
// that could not be made.
std::expected<void, std::string> ensure_home_layout();

}  // namespace nuv
