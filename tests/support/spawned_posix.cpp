#include "tests/support/spawned.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/run_process.hpp"

namespace nuv_test {

using Clock = std::chrono::steady_clock;

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env, bool with_input) {
  SpawnVectors spawn = spawn_vectors(argv, env);
  int in[2] = {-1, -1};
  if (with_input) {
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    // A child that ends before reading all of its input must fail the write, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
  }
  const auto close_input_pipe = [&] {
    if (in[0] >= 0) ::close(in[0]);
    if (in[1] >= 0) ::close(in[1]);
  };

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    close_input_pipe();
    throw std::runtime_error(std::strerror(errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    close_input_pipe();
    throw std::runtime_error(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, spawn.argp[0], &actions, nullptr, spawn.argp.data(), spawn.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (in[0] >= 0) ::close(std::exchange(in[0], -1));
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    close_input_pipe();
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

SpawnedProcess::~SpawnedProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool SpawnedProcess::write_input(std::string_view text) {
  while (!text.empty() && in_ >= 0) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return text.empty();
}

void SpawnedProcess::close_input() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

void SpawnedProcess::close_output() {
  if (out_ >= 0) ::close(std::exchange(out_, -1));
}

std::optional<std::string> SpawnedProcess::line(Pipe& fd, std::string& buffer,
                                                std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string text = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return text;
    }
    if (fd < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }
}

std::optional<std::string> SpawnedProcess::out_line(std::chrono::milliseconds limit) {
  return line(out_, out_buffer_, limit);
}

std::optional<std::string> SpawnedProcess::err_line(std::chrono::milliseconds limit) {
  return line(err_, err_buffer_, limit);
}

void SpawnedProcess::signal(int number) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, number);
}

void SpawnedProcess::kill() { signal(SIGKILL); }

std::optional<int> SpawnedProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (reaped_) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : kKilled;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nuv_test
