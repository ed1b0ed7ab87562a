#include "owl/git_run.hpp"

#include <windows.h>

#include "common/text.hpp"

namespace nuv {
namespace {

struct Handle {
  HANDLE value = nullptr;
  ~Handle() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

// One argument quoted for CommandLineToArgvW's rules.
std::wstring quoted(const std::wstring& word) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      out.append(slashes * 2 + 1, L'\\');
    else
      out.append(slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

std::expected<std::string, std::string> run_git(const std::vector<std::string>& args,
                                                const std::filesystem::path& dir) {
  std::wstring command = L"git -C " + quoted(dir.wstring());
  for (const std::string& arg : args) command += L" " + quoted(path_from_utf8(arg).wstring());

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end;
  if (!CreatePipe(&read_end.value, &write_end.value, &inherit, 0))
    return std::unexpected(std::string("cannot create a pipe for git"));
  SetHandleInformation(read_end.value, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end.value;
  startup.hStdInput = nullptr;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return std::unexpected(std::string("cannot run git"));
  }
  Handle process{info.hProcess};
  Handle thread{info.hThread};
  CloseHandle(write_end.value);
  write_end.value = nullptr;
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(read_end.value, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  WaitForSingleObject(process.value, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.value, &code);
  if (code != 0) {
    return std::unexpected("git " + (args.empty() ? std::string() : args.front()) +
                           " failed (not a git repository?)");
  }
  return text;
}

}  // namespace nuv
