#include "tests/support/spawned.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <windows.h>

#include "tests/support/win_handle.hpp"
#include "tests/support/win_process.hpp"

namespace nuv_test {

using Clock = std::chrono::steady_clock;

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env, bool with_input) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input, in_parent;
  if (with_input) {
    make_pipe(input, in_parent, true);
  } else {
    input.value = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, nullptr);
    if (input.value == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open NUL");
  }
  Handle out_child, out_parent, err_child, err_parent;
  make_pipe(out_child, out_parent, false);
  make_pipe(err_child, err_parent, false);
  Handle process = start_process(argv, env, input.value, out_child.value, err_child.value);
  pid_ = static_cast<int>(GetProcessId(process.value));
  process_ = process.release();
  in_ = in_parent.release();
  out_ = out_parent.release();
  err_ = err_parent.release();
}

SpawnedProcess::~SpawnedProcess() {
  if (process_ != nullptr) {
    if (!reaped_) {
      TerminateProcess(process_, kKilled);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
  }
  if (in_ != kNoPipe) CloseHandle(in_);
  if (out_ != kNoPipe) CloseHandle(out_);
  if (err_ != kNoPipe) CloseHandle(err_);
}

bool SpawnedProcess::write_input(std::string_view text) {
  while (!text.empty() && in_ != kNoPipe) {
    DWORD wrote = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 16));
    if (!WriteFile(in_, text.data(), size, &wrote, nullptr) || wrote == 0) return false;
    text.remove_prefix(wrote);
  }
  return text.empty();
}

void SpawnedProcess::close_input() {
  if (in_ != kNoPipe) CloseHandle(std::exchange(in_, kNoPipe));
}

void SpawnedProcess::close_output() {
  if (out_ != kNoPipe) CloseHandle(std::exchange(out_, kNoPipe));
}

// Reads only what the test asks for, as a poll() on POSIX would: what the child writes beyond
// that stays in the pipe, so a child that nobody reads blocks once the pipe is full.
std::optional<std::string> SpawnedProcess::line(Pipe& pipe, std::string& buffer,
                                                std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string text = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (text.ends_with('\r')) text.pop_back();  // a text-mode stream's line end
      return text;
    }
    if (pipe == kNoPipe) return std::nullopt;
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      CloseHandle(pipe);  // the child closed its end
      pipe = kNoPipe;
      continue;
    }
    if (available == 0) {
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    char chunk[4096];
    DWORD got = 0;
    if (!ReadFile(pipe, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr)) {
      CloseHandle(pipe);
      pipe = kNoPipe;
      continue;
    }
    buffer.append(chunk, got);
  }
}

std::optional<std::string> SpawnedProcess::out_line(std::chrono::milliseconds limit) {
  return line(out_, out_buffer_, limit);
}

std::optional<std::string> SpawnedProcess::err_line(std::chrono::milliseconds limit) {
  return line(err_, err_buffer_, limit);
}

void SpawnedProcess::kill() {
  if (!reaped_ && process_ != nullptr) TerminateProcess(process_, kKilled);
}

std::optional<int> SpawnedProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (reaped_ || process_ == nullptr) return std::nullopt;
  if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  reaped_ = true;
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process_, &code) != 0;
  // Reaped as on POSIX: an ended process held open by a handle keeps its pid and counts as
  // alive to anyone who opens it, like a zombie nobody waited for.
  CloseHandle(process_);
  process_ = nullptr;
  if (!known) return std::nullopt;
  return static_cast<int>(code);
}

}  // namespace nuv_test
