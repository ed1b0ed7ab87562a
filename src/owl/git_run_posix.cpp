#include "owl/git_run.hpp"

#include <cerrno>
#include <cstring>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/text.hpp"

extern char** environ;

namespace nuv {
namespace {

// Both ends of a pipe, closed when the object goes.
struct Pipe {
  int ends[2] = {-1, -1};
  ~Pipe() {
    for (const int fd : ends)
      if (fd >= 0) close(fd);
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::expected<std::string, std::string> run_git(const std::vector<std::string>& args,
                                                const std::filesystem::path& dir) {
  std::vector<std::string> words = {"git", "-C", path_text(dir)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Pipe out;
  if (pipe(out.ends) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  FileActions files;
  posix_spawn_file_actions_adddup2(&files.actions, out.ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&files.actions, out.ends[0]);
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", 0, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "git", &files.actions, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(std::string("cannot run git: ") + std::strerror(rc));
  close(out.ends[1]);
  out.ends[1] = -1;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(out.ends[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("git " + (args.empty() ? std::string() : args.front()) +
                           " failed (not a git repository?)");
  }
  return text;
}

}  // namespace nuv
