// Starting the helper program that runs a second thread (Linux).
#include "tests/support/child.hpp"

#ifdef __linux__

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/perch.hpp"

namespace nuv_test {

std::expected<ThreadedChild, std::string> start_threaded_child() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path dir = fs::temp_directory_path(error);
  if (error) return std::unexpected("no temporary directory: " + error.message());
  // One name per call in this process; the helper writes it whole (by rename) or not at all.
  static std::atomic<int> serial{0};
  const fs::path report = dir / ("nuv-threaded-child-" + std::to_string(current_pid()) + "-" +
                                 std::to_string(serial.fetch_add(1)));
  auto child = ChildProcess::start_program(NUV_THREADED_CHILD_PATH, {report.string()});
  if (!child) return std::unexpected(child.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (const auto text = read_file(report)) {
      fs::remove(report, error);
      std::uint32_t tid = 0;
      const auto [end, parsed] = std::from_chars(text->data(), text->data() + text->size(), tid);
      if (parsed != std::errc() || tid == 0) return std::unexpected("bad thread id: " + *text);
      return ThreadedChild{std::move(*child), tid};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected("the threaded child did not report its thread within 10 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace nuv_test

#endif
