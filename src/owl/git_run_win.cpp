#include "owl/git_run.hpp"

#include <windows.h>

#include "common/text.hpp"
#include "common/unique_handle_win.hpp"

namespace nuv {
namespace {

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
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inherit, 0))
    return std::unexpected(std::string("cannot create a pipe for git"));
  const UniqueHandle read_end(read_raw);
  UniqueHandle write_end(write_raw);
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end.get();
  startup.hStdInput = nullptr;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return std::unexpected(std::string("cannot run git"));
  }
  const UniqueHandle process(info.hProcess);
  const UniqueHandle thread(info.hThread);
  // Our copy of the pipe's writing end goes, so that the read ends when git's does.
  write_end.reset();
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  if (code != 0) {
    return std::unexpected("git " + (args.empty() ? std::string() : args.front()) +
                           " failed (not a git repository?)");
  }
  return text;
}

}  // namespace nuv
