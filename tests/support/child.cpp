/*
 * Starts a helper child that sits reading its standard input from a pipe (/bin/cat on POSIX,
 * cmd.exe on Windows), with its output sent to the null device, and owns it until it is reaped.
 * The object holds the pid, the write end of that pipe and a reaped flag. wait_for_exit waits up
 * to a limit and records how the child ended, while kill_and_reap forces it down. A move marks the
 * source as reaped, so only one object ever kills or reaps a given child, and destruction and
 * move-assignment both go through release. dead_pid builds on this to produce the pid of a process
 * that has ended and been reaped.
 */
#include "tests/support/child.hpp"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "tests/support/win_handle.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;
#endif

#include "common/process.hpp"

namespace nuv_test {

#ifdef _WIN32

namespace {

// Reads GetLastError, so it must be called straight after the failing call, before anything else
// can change the last error.
std::string win32_error(const char* what) {
  return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

// Wine keeps an ended process openable for about half a second after its last handle is
// closed. Waiting until the pid is free makes "reaped" mean what it means on POSIX.
void wait_until_forgotten(DWORD pid) {
  // After five seconds it returns even if the pid can still be opened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return;
    CloseHandle(process);
    Sleep(10);
  }
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start() {
  // Both pipe ends and the null device are created inheritable; the write end is then made
  // non-inheritable below.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  if (!CreatePipe(&read_end.value, &write_end.value, &inheritable, 0)) {
    return std::unexpected(win32_error("CreatePipe"));
  }
  // Only the child's end is inherited; the write end stays with this object alone.
  if (!SetHandleInformation(write_end.value, HANDLE_FLAG_INHERIT, 0)) {
    return std::unexpected(win32_error("SetHandleInformation"));
  }
  Handle null_output(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));
  if (null_output.value == INVALID_HANDLE_VALUE) return std::unexpected(win32_error("CreateFileW"));

  wchar_t system_dir[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
  // A length of MAX_PATH or more means the buffer was too small, so the path would be cut short.
  if (length == 0 || length >= MAX_PATH) return std::unexpected(win32_error("GetSystemDirectoryW"));
  const std::wstring application = std::wstring(system_dir, length) + L"\\cmd.exe";
  // cmd.exe reads commands from its standard input until the pipe closes.
  std::wstring command_line = L"cmd.exe /d /q";

  // The attribute list is built from just these two handles and passed as lpAttributeList; a null
  // list is reported as a failure.
  const InheritOnly inherit({read_end.value, null_output.value});
  if (inherit.get() == nullptr) return std::unexpected(win32_error("UpdateProcThreadAttribute"));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = read_end.value;
  startup.StartupInfo.hStdOutput = null_output.value;
  startup.StartupInfo.hStdError = null_output.value;
  startup.lpAttributeList = inherit.get();
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command-line buffer, so it takes the string's mutable data
  // rather than a literal.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    return std::unexpected(win32_error("CreateProcessW"));
  }
  // The thread handle is never used, so it is closed at once.
  CloseHandle(info.hThread);

  ChildProcess child;
  child.pid_ = info.dwProcessId;
  child.process_ = info.hProcess;
  // The write end is released from its Handle so that this object keeps it as the child's input.
  child.input_ = write_end.release();
  child.reaped_ = false;
  return child;
}

std::optional<ChildExit> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (reaped_) return std::nullopt;
  // On a timeout or failed wait the child stays unreaped, so it can be waited on again or killed
  // later.
  if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  // Closing the last handle lets the system forget the process and its pid.
  CloseHandle(std::exchange(process_, nullptr));
  reaped_ = true;
  close_input();
  wait_until_forgotten(static_cast<DWORD>(pid_));
  // Windows has no signals, so the exit is always reported as a plain code.
  return ChildExit{false, static_cast<int>(code)};
}

void ChildProcess::kill_and_reap() {
  if (!reaped_) {
    // Exit code 1, then waits up to ten seconds before closing the handle.
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 10000);
    CloseHandle(std::exchange(process_, nullptr));
    reaped_ = true;
    wait_until_forgotten(static_cast<DWORD>(pid_));
  }
  close_input();
}

void ChildProcess::close_input() {
  if (input_ != nullptr) CloseHandle(std::exchange(input_, nullptr));
}

// The moved-from object is left reaped with no handles, so its release does nothing to the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      reaped_(std::exchange(other.reaped_, true)),
      process_(std::exchange(other.process_, nullptr)),
      input_(std::exchange(other.input_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Kills and reaps any child this object still owned before taking over the other's.
    release();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, true);
    process_ = std::exchange(other.process_, nullptr);
    input_ = std::exchange(other.input_, nullptr);
  }
  return *this;
}

std::uint32_t current_pid() { return GetCurrentProcessId(); }

#else

namespace {

std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

// Example: a child ended by SIGKILL gives {true, SIGKILL}; one that called _exit(3) gives {false,
// 3}.
ChildExit decode(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

// Both ends close on exec, so children that other threads start meanwhile do not inherit
// the write end and keep the child's input open.
int make_pipe(int fds[2]) {
#ifdef __linux__
  // pipe2 sets close-on-exec atomically; the fallback below sets it afterwards with fcntl.
  return pipe2(fds, O_CLOEXEC);
#else
  if (pipe(fds) != 0) return -1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start() {
  return start_program("/bin/cat", {});
}

std::expected<ChildProcess, std::string> ChildProcess::start_program(
    const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (make_pipe(fds) != 0) return std::unexpected(errno_text("pipe", errno));
  // The destructor frees the action set on every return path.
  FileActions actions;
  // dup2 clears close-on-exec on the child's stdin; the pipe's own descriptors close on exec.
  int rc = posix_spawn_file_actions_adddup2(&actions.value, fds[0], STDIN_FILENO);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&actions.value, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&actions.value, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  if (rc == 0) {
    // argv[0] is the path itself, followed by args and a null pointer; argv points into words,
    // which must outlive the spawn.
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    rc = posix_spawn(&pid, path.c_str(), &actions.value, nullptr, argv.data(), environ);
  }
  // The parent never reads the pipe, so it closes its read end whether or not the spawn succeeded.
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    // posix_spawn returns its error number instead of setting errno, so rc is what gets formatted.
    return std::unexpected(errno_text(("posix_spawn " + path).c_str(), rc));
  }
  ChildProcess child;
  child.pid_ = static_cast<std::uint32_t>(pid);
  child.input_ = fds[1];
  child.reaped_ = false;
  return child;
}

std::optional<ChildExit> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (reaped_) return std::nullopt;
  // Polls with WNOHANG every 2 ms; a result of 0 means the child is still running.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t result = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (result == static_cast<pid_t>(pid_)) {
      reaped_ = true;
      close_input();
      return decode(status);
    }
    if (result < 0 && errno != EINTR) {
      // Reaped elsewhere: the pid is no longer ours to signal.
      reaped_ = true;
      close_input();
      return std::nullopt;
    }
    // On timeout the child stays unreaped and input_ stays open.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ChildProcess::kill_and_reap() {
  if (!reaped_ && pid_ > 0) {
    const auto child = static_cast<pid_t>(pid_);
    int status = 0;
    // Signal only while the child is ours and unreaped (running or a zombie): only then can
    // its pid not have been handed to another process.
    if (waitpid(child, &status, WNOHANG) == 0) {
      kill(child, SIGKILL);
      // Retries only when interrupted by a signal, so the zombie is always collected.
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Set even when the WNOHANG check found the child already ended, because that call reaped it.
    reaped_ = true;
  }
  close_input();
}

void ChildProcess::close_input() {
  // -1 marks no open input, which makes repeated calls harmless.
  if (input_ >= 0) close(std::exchange(input_, -1));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      reaped_(std::exchange(other.reaped_, true)),
      input_(std::exchange(other.input_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, true);
    input_ = std::exchange(other.input_, -1);
  }
  return *this;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(getpid()); }

#endif

// A child still owned when the object dies is killed and reaped, so no test leaves one behind.
ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() { kill_and_reap(); }

// The pid belonged to a process that has been killed and reaped; on Windows it is also returned
// only once the pid can no longer be opened, or after five seconds.
std::expected<std::uint32_t, std::string> dead_pid() {
  auto child = ChildProcess::start();
  if (!child) return std::unexpected(child.error());
  const std::uint32_t pid = child->pid();
  child->kill_and_reap();
  return pid;
}

// False when the parent's id cannot be found as well as when the parent is not alive.
bool parent_of_this_process_is_alive() {
  const auto parent = nuv::parent_process_id(nuv::current_process_id());
  return parent && nuv::is_process_alive(*parent);
}

}  // namespace nuv_test
