#include "tests/support/fifo.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv_test {

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path.string() + ": " + std::strerror(errno));
  }
}

bool returns_within(const std::function<void()>& operation,
                    const std::vector<std::filesystem::path>& fifos,
                    std::chrono::milliseconds limit) {
  std::future<void> done = std::async(std::launch::async, operation);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();  // passes on an exception of the operation
    return true;
  }
  // A reader that waits in open() is let through by a writer, a writer by a reader; both
  // opens are non-blocking, so this loop never waits on a FIFO itself.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // Stuck on something other than these FIFOs: end the test process rather than hang.
    if (std::chrono::steady_clock::now() > give_up) {
      std::fputs("operation still running 60 s after its FIFOs were opened\n", stderr);
      std::abort();
    }
    for (const std::filesystem::path& fifo : fifos) {
      for (const int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
        const int fd = ::open(fifo.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  return false;
}

}  // namespace nuv_test
