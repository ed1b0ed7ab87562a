// A helper program for the tests: it starts a second thread, writes that thread's id to the
// file named by its argument (whole, by rename), and runs until its standard input closes.
#include <cstdio>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string report = argv[1];
  std::thread second([&report] {
    const long tid = ::syscall(SYS_gettid);
    const std::string partial = report + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (out == nullptr) return;
    std::fprintf(out, "%ld", tid);
    std::fclose(out);
    std::rename(partial.c_str(), report.c_str());
    for (;;) ::pause();  // the thread lives as long as the process
  });
  second.detach();
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  _exit(0);
}
