#include "common/process.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <tlhelp32.h>

#include "common/text.hpp"
#include "common/unique_handle_win.hpp"

namespace nuv {
namespace {

using ProcessHandle = UniqueHandle;

// OpenProcess answers null on every failure: no such process, access denied, pid 0.
ProcessHandle open_process(DWORD access, std::uint32_t pid) {
  return ProcessHandle(OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

// The creation time of an open process in seconds since the Unix epoch, rounded down.
std::optional<std::int64_t> creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  // FILETIME counts 100-nanosecond steps since 1601-01-01.
  constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
  return static_cast<std::int64_t>(ticks / 10'000'000) - kSecondsFrom1601To1970;
}

}  // namespace

bool is_process_alive(std::uint32_t pid) {
  // A process that has ended stays openable while anyone holds a handle to it (the shell
  // that started it, a process viewer): only one that has not yet exited is alive. One that
  // exited with the code STILL_ACTIVE itself counts as alive, the safe side for every caller.
  const ProcessHandle process = open_process(PROCESS_QUERY_LIMITED_INFORMATION, pid);
  if (!process) return false;
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return true;  // openable: take it as running
  return code == STILL_ACTIVE;
}

namespace {

// The snapshot entry of process `pid`, or nothing when no such process is listed.
std::optional<PROCESSENTRY32W> process_entry(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  // CreateToolhelp32Snapshot fails with INVALID_HANDLE_VALUE, not null.
  HANDLE raw = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
  const ProcessHandle snapshot(raw);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) return entry;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  const auto entry = process_entry(pid);
  if (!entry) return std::nullopt;
  return static_cast<std::uint32_t>(entry->th32ParentProcessID);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::optional<std::string> process_name(std::uint32_t pid) {
  const auto entry = process_entry(pid);
  if (!entry) return std::nullopt;
  // Executable names are plain; one outside the ANSI range still reads as its UTF-8 form.
  return path_utf8(std::filesystem::path(entry->szExeFile));
}

std::optional<std::int64_t> process_start_time(std::uint32_t pid) {
  const ProcessHandle process = open_process(PROCESS_QUERY_LIMITED_INFORMATION, pid);
  if (!process) return std::nullopt;
  return creation_time(process.get());
}

// Windows keeps no zombies: an ended process that is still held open is not alive already.
bool is_zombie_process(std::uint32_t) { return false; }

void end_process(std::uint32_t pid, Ending, std::optional<std::int64_t> started_by,
                 std::chrono::milliseconds) {
  // One handle serves the question and the termination, so both concern the same process.
  const ProcessHandle process =
      open_process(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, pid);
  if (!process) return;
  if (started_by) {
    const auto created = creation_time(process.get());
    if (created && *created > *started_by) return;
  }
  // Ignored: a process that is already ending cannot be ended again. Nothing waits.
  (void)TerminateProcess(process.get(), 1);
}

void terminate_process(std::uint32_t pid) {
  const ProcessHandle process = open_process(PROCESS_TERMINATE, pid);
  if (!process) return;
  // Ignored: a process that is already ending cannot be ended again. Nothing waits.
  (void)TerminateProcess(process.get(), 1);
}

}  // namespace nuv
