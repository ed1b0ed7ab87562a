/*
 * Reads environment variables as UTF-8 text: on Windows through the wide API, then converted, and
 * elsewhere through getenv, rejecting invalid UTF-8. It also builds the owl identity query from
 * NUV_OWL and OWL. command_owl layers the given id and the agent ancestor onto that query, and
 * delegated_command_owl falls back to the caller's process lineage. The rest prepares the standard
 * streams for byte-exact use and reads hook input from standard input. That read stops at end of
 * input, at the first complete JSON value, or at a deadline.
 */
#include "cli/env.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>

#include <poll.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/text.hpp"

namespace nuv::cli {

std::optional<std::string> env_utf8(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name = std::filesystem::path(name).wstring();
  // Starts with room for 64 wide characters; the loop grows it to the size the API reports and
  // asks again.
  std::wstring buffer(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                               static_cast<DWORD>(buffer.size()));
    if (size == 0) {
      // Zero is both "not found" and "found but empty"; only the last error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success the count excludes the NUL, so it is below the buffer size. A 100-character value
    // first returns 101 into the 64-slot buffer, the buffer becomes 101, and the second call
    // returns 100 and ends the loop.
    if (size < buffer.size()) {
      buffer.resize(size);
      break;
    }
    buffer.resize(size);  // too small: `size` counts the terminating NUL
  }
  // An unpaired surrogate has no UTF-8 form.
  return path_utf8(std::filesystem::path(buffer));
#else
  const char* raw = std::getenv(name);
  // A value that is not valid UTF-8 is treated the same as an unset one.
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
#endif
}

std::optional<std::string> env_nonempty(const char* name) {
  auto value = env_utf8(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

IdentityQuery environment_query() {
  IdentityQuery query;
  query.nuv_owl = env_nonempty("NUV_OWL");
  query.owl = env_nonempty("OWL");
  return query;
}

std::expected<std::optional<Identity>, std::string> command_owl(
    const std::optional<std::string>& given) {
  IdentityQuery query = environment_query();
  query.given = given;
  // Asked only when no earlier step answers: the walk of the owlery costs a look at each perch.
  if (!query.given && !query.nuv_owl && !query.owl) query.agent = nearest_non_shell_ancestor();
  return which_owl(query);
}

std::expected<std::optional<Identity>, std::string> delegated_command_owl(
    const std::optional<std::string>& given) {
  auto found = command_owl(given);
  // An error, or an identity that was found, is returned unchanged; only a successful "nobody"
  // falls through to the lineage walk.
  if (!found || *found) return found;
  auto walked = lineage_owl(caller_lineage());
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!*walked) return std::nullopt;
  // An owl found through the lineage is reported as coming from the session.
  return Identity{std::move(**walked), IdentitySource::Session};
}

void use_binary_stdio() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#else
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

std::string read_stdin_json(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // One deadline for the whole read, not for each chunk: a writer dribbling bytes still cannot
  // extend it.
  const auto deadline = Clock::now() + limit;
  std::string text;
  char buffer[65536];
#ifdef _WIN32
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const DWORD type = GetFileType(input);
  // A console has no hook input to give; waiting on it would only hold the session.
  if (input == INVALID_HANDLE_VALUE || input == nullptr || type == FILE_TYPE_CHAR) return text;
  for (;;) {
    // Only a pipe can be asked how much is waiting. Any other handle (a file) is read directly
    // until ReadFile reports no bytes.
    if (type == FILE_TYPE_PIPE) {
      DWORD available = 0;
      if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) break;  // closed
      if (available == 0) {
        if (Clock::now() >= deadline) break;
        Sleep(10);
        continue;
      }
    }
    DWORD got = 0;
    if (!ReadFile(input, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    text.append(buffer, got);
    // Each chunk is appended and the whole text is tried as JSON. `{"a":1` fails and the loop goes
    // on, while `{"a":1}` succeeds and stops it even though the pipe is still open.
    if (nlohmann::json::accept(text)) break;
  }
#else
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    // An interrupted poll is retried; the remaining time is recomputed at the top of the loop.
    if (polled < 0 && errno == EINTR) continue;
    // Zero means the time ran out, and anything negative is an error; either way, what was read so
    // far is returned.
    if (polled <= 0) break;
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read of zero bytes is end of input.
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (nlohmann::json::accept(text)) break;
  }
#endif
  return text;
}

}  // namespace nuv::cli
