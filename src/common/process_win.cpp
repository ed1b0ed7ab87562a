#include "common/process.hpp"

#include <windows.h>

#include <memory>
#include <type_traits>

namespace nuv {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using ProcessHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// OpenProcess answers null on every failure: no such process, access denied, pid 0.
ProcessHandle open_process(DWORD access, std::uint32_t pid) {
  return ProcessHandle(OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

}  // namespace

bool is_process_alive(std::uint32_t pid) {
  // Only whether a handle is handed out right now; the handle is closed at once. A process
  // that has ended but is still held open elsewhere therefore counts as alive.
  return open_process(PROCESS_QUERY_LIMITED_INFORMATION, pid) != nullptr;
}

void terminate_process(std::uint32_t pid) {
  const ProcessHandle process = open_process(PROCESS_TERMINATE, pid);
  if (!process) return;
  // Ignored: a process that is already ending cannot be ended again. Nothing waits.
  (void)TerminateProcess(process.get(), 1);
}

}  // namespace nuv
