#include "common/output.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <algorithm>
#include <optional>

namespace nuv {
namespace {

constexpr std::size_t kPipePiece = 4096;

// Writes some of `bytes` with one WriteFile: the number taken, or nothing when it failed.
std::optional<DWORD> write_some(HANDLE out, std::string_view bytes) {
  DWORD put = 0;
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  if (!WriteFile(out, bytes.data(), size, &put, nullptr)) return std::nullopt;
  return put;
}

// Puts the pipe at `out` into or out of non-blocking mode; false when it cannot be switched.
bool set_pipe_waits(HANDLE out, bool waits) {
  DWORD mode = PIPE_READMODE_BYTE | (waits ? PIPE_WAIT : PIPE_NOWAIT);
  return SetNamedPipeHandleState(out, &mode, nullptr, nullptr) != 0;
}

}  // namespace

bool write_stdout_unless_stopped(std::string_view bytes, const std::atomic<bool>& stop) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  // A pipe's WriteFile waits until the reader has taken what does not fit, for ever when nobody
  // reads. In PIPE_NOWAIT mode it takes what fits and returns at once, so the wait is ours, in
  // slices. The mode belongs to the pipe handle, which the process that started us may share:
  // it is switched back before returning. A pipe that refuses the switch is written as before.
  // A console or a file takes what it is given without waiting on a reader.
  const bool pipe = GetFileType(out) == FILE_TYPE_PIPE && set_pipe_waits(out, false);
  bool whole = true;
  while (!bytes.empty()) {
    if (stop.load()) {
      whole = false;
      break;
    }
    // Small pieces into a pipe: a non-blocking write larger than the room left may take
    // nothing at all rather than what fits.
    const auto put = write_some(out, pipe ? bytes.substr(0, kPipePiece) : bytes);
    if (!put) {
      whole = false;
      break;
    }
    if (*put == 0) {
      if (!pipe) {  // a blocking write that took nothing: it will take nothing next time either
        whole = false;
        break;
      }
      Sleep(static_cast<DWORD>(kOutputWaitSliceMs));  // no room in the pipe yet
      continue;
    }
    bytes.remove_prefix(*put);
  }
  if (pipe) (void)set_pipe_waits(out, true);  // a pipe that stays non-blocking only writes less
  return whole;
}

}  // namespace nuv
