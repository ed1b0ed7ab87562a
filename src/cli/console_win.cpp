/*
 * Answers the console questions for Windows. Terminal tests use _isatty and GetConsoleMode,
 * standard input is read in binary mode, and UTF-8 words come from the wide command line. A
 * console control handler sets the caller's stop flag. File privacy and who may reach a directory
 * are left to ACLs, so those two do nothing.
 */
#include "cli/console.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <filesystem>
#include <iostream>
#include <iterator>

#include <shellapi.h>

#include "common/text.hpp"

namespace nuv::cli {
namespace {

std::atomic<bool>* g_stop_flag = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  if (g_stop_flag != nullptr) g_stop_flag->store(true);
  return TRUE;  // handled: the listener ends by itself
}

}  // namespace

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

bool terminal_can_draw() {
  // _isatty also says yes for the NUL device; only a console answers GetConsoleMode.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 &&
         GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::string read_stdin() {
  // Switching to binary before the read keeps CR LF bytes exactly as sent.
  _setmode(_fileno(stdin), _O_BINARY);
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  // If the wide command line cannot be split, the words fall back to argv as given, in the ANSI
  // code page.
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    std::vector<std::string> words;
    // Each wide word goes through filesystem::path to path_text to become UTF-8; the array
    // CommandLineToArgvW allocated is then freed with LocalFree.
    for (int i = 0; i < count; ++i) words.push_back(nuv::path_text(std::filesystem::path(wide[i])));
    LocalFree(wide);
    return words;
  }
  return std::vector<std::string>(argv, argv + argc);
}

void catch_stop_requests(std::atomic<bool>& flag) {
  g_stop_flag = &flag;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void keep_created_files_private() {}

std::optional<unsigned> reachable_by_others(const std::filesystem::path&) { return std::nullopt; }

}  // namespace nuv::cli
