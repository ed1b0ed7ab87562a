#include "tests/support/run_process.hpp"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>

#include "tests/support/win_handle.hpp"
#include "tests/support/win_process.hpp"

namespace nuv_test {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + " failed with error " +
                           std::to_string(GetLastError()));
}

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                       static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) fail("MultiByteToWideChar");
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), size);
  return out;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds
// white space or quotes, with backslashes doubled only where they precede a quote.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring upper(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

// This process's environment with `env` added or replacing (names compare without case, as
// Windows does), as the block CreateProcessW takes.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
  std::vector<std::wstring> entries;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : env) {
    const std::wstring key = upper(wide(name)) + L"=";
    std::erase_if(entries, [&](const std::wstring& e) { return upper(e).starts_with(key); });
    entries.push_back(wide(name) + L"=" + wide(value));
  }
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

void make_pipe(Handle& child, Handle& parent, bool child_reads) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) fail("CreatePipe");
  child.value = child_reads ? read_end : write_end;
  parent.value = child_reads ? write_end : read_end;
  if (!SetHandleInformation(parent.value, HANDLE_FLAG_INHERIT, 0)) fail("SetHandleInformation");
}

namespace {

// Reads until the child closes its end, as a text stream is read on Windows: CRLF becomes LF.
void drain(HANDLE pipe, std::string& text) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text.append(buffer, got);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  text = std::move(out);
}

}  // namespace

Handle start_process(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, HANDLE input, HANDLE output,
                     HANDLE error) {
  if (argv.empty()) throw std::invalid_argument("start_process: no program");
  const std::wstring application = wide(argv[0]);
  std::wstring command_line;
  for (const std::string& arg : argv) {
    if (!command_line.empty()) command_line.push_back(L' ');
    command_line += quote_argument(wide(arg));
  }
  std::wstring block = environment_block(env);

  const InheritOnly inherit({input, output, error});
  if (inherit.get() == nullptr) fail("UpdateProcThreadAttribute");
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = inherit.get();
  PROCESS_INFORMATION info{};
  // Wine now and then fails a process creation with ERROR_INTERNAL_ERROR and succeeds on the
  // next try; the test asked for one process, so a few more tries are still that process.
  bool created = false;
  for (int attempt = 0; attempt < 5 && !created; ++attempt) {
    created = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                                 EXTENDED_STARTUPINFO_PRESENT,
                             block.data(), nullptr, &startup.StartupInfo, &info) != 0;
    if (!created && GetLastError() != ERROR_INTERNAL_ERROR) break;
    if (!created) Sleep(50);
  }
  if (!created) fail("CreateProcessW");
  CloseHandle(info.hThread);
  return Handle(info.hProcess);
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, const std::string& input) {
  Handle in_child, in_parent, out_child, out_parent, err_child, err_parent;
  make_pipe(in_child, in_parent, true);
  make_pipe(out_child, out_parent, false);
  make_pipe(err_child, err_parent, false);
  Handle process = start_process(argv, env, in_child.value, out_child.value, err_child.value);
  // Only the child holds its ends now, so each pipe ends when the child closes it.
  in_child.reset();
  out_child.reset();
  err_child.reset();

  // Both outputs are drained at once so that a full pipe never blocks the child.
  ProcessResult result;
  std::thread out_reader([&] { drain(out_parent.value, result.out); });
  std::thread err_reader([&] { drain(err_parent.value, result.err); });
  std::size_t written = 0;
  while (written < input.size()) {
    DWORD put = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 65536));
    // A child that exits before reading all its input breaks the pipe; that ends the input.
    if (!WriteFile(in_parent.value, input.data() + written, chunk, &put, nullptr) || put == 0) {
      break;
    }
    written += put;
  }
  in_parent.reset();
  out_reader.join();
  err_reader.join();
  WaitForSingleObject(process.value, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(process.value, &code)) result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace nuv_test
