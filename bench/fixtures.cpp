/*
 * Sets up the shared pieces of the benchmarks. It pins the sending and listening threads to two
 * distinct CPUs taken from the process's starting affinity. It filters benchmark names by a regex,
 * where a leading '-' inverts the match. It builds bench homes and info.json records. It also runs
 * a loopback TCP listener thread that greets each connection, reads one length-prefixed frame,
 * answers a keyed frame with a "stored" line, and counts bytes, confirmations and connections.
 */
#include "fixtures.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuv_bench {

namespace {
// Empty means every benchmark is wanted.
std::string g_filter;

struct Seats {
  bool pinned = false;  // false with fewer than two usable CPUs
  cpu_set_t sender{};
  cpu_set_t listener{};
};

// Taken from the affinity the process started with, before any thread was moved.
const Seats& seats() {
  // Computed on the first call only; later calls reuse it even after threads have been moved.
  static const Seats chosen = [] {
    Seats found;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return found;
    int taken = 0;
    // Takes the first two allowed CPUs in ascending order: allowed {2,5,7} gives sender 2 and
    // listener 5.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      cpu_set_t& seat = taken == 0 ? found.sender : found.listener;
      CPU_ZERO(&seat);
      CPU_SET(cpu, &seat);
      ++taken;
    }
    // With a single usable CPU no thread is ever moved.
    found.pinned = taken == 2;
    return found;
  }();
  return chosen;
}

// Moves the calling thread; a refusal leaves it where the scheduler puts it.
void sit(const cpu_set_t& seat) { (void)::sched_setaffinity(0, sizeof seat, &seat); }
}  // namespace

void seat_sender() {
  if (seats().pinned) sit(seats().sender);
}

// Moves the calling thread to the listener CPU while it lives; on Linux a thread started meanwhile
// inherits that affinity.
ListenerSeat::ListenerSeat() {
  if (seats().pinned) sit(seats().listener);
}

ListenerSeat::~ListenerSeat() { seat_sender(); }

void set_filter(std::string filter) { g_filter = std::move(filter); }

// "all" or "." match everything; otherwise the regex is searched anywhere in the name, and a
// leading '-' inverts it, so "-doctor" drops doctor_result/10.
bool wanted(const std::string& name) {
  if (g_filter.empty() || g_filter == "all" || g_filter == ".") return true;
  const bool negated = g_filter.front() == '-';
  const bool found = std::regex_search(name, std::regex(negated ? g_filter.substr(1) : g_filter));
  return found != negated;
}

void BenchHome::activate() const { ::setenv("NUV_HOME", paths.home.c_str(), 1); }

// Only directories are made; the home-id file and the registry are paths only.
BenchHome make_home(const std::string& root, std::string_view name) {
  BenchHome home;
  home.paths.home = root + "/" + std::string(name);
  home.paths.owlery = home.paths.home + "/owlery";
  home.paths.status = home.paths.home + "/status";
  home.paths.registry = home.paths.owlery + "/.registry";
  home.paths.home_id = home.paths.home + "/home-id";
  for (const char* sub : {"owlery", "status", "psyches/tracked", "pulses", "logs_latest"}) {
    std::filesystem::create_directories(home.paths.home + "/" + sub);
  }
  return home;
}

std::string info_json(std::string_view id, std::string_view state, std::uint64_t pid,
                      std::uint64_t parent_pid) {
  // Written now, after the processes it names started: a record older than its process would
  // name a pid handed out again, which no longer counts as the owl's.
  const std::time_t now = std::time(nullptr);
  // A UTC stamp in the form YYYY-MM-DDTHH:MM:SSZ.
  std::tm utc{};
  gmtime_r(&now, &utc);
  char started[32];
  std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // The state fills both mode and state.
  std::string text = "{\"owl_id\":\"" + std::string(id) + "\",\"started\":\"" +
                     std::string(started) + "\",\"mode\":\"" + std::string(state) +
                     "\",\"pid\":" + std::to_string(pid) +
                     ",\"session_id\":\"5f0c6b52-9a41-4c1e-8f7e-2d3b9c0a1e47\",\"state\":\"" +
                     std::string(state) + "\",\"parent_pid\":" + std::to_string(parent_pid) +
                     ",\"parent_id\":null,\"agent_id\":\"agent-7\",\"cwd\":\"/home/user/project\"}";
  return text;
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed open also leaves the stream failed, so it throws here too.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Starts with a greeting that has no home id.
Listener::Listener(std::string id) : greeting_("nuv/1 " + id + "\n") {
  // Greets without a home until greet_as names one.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel pick the port that port_ reads back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 256) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot start the loopback listener");
  }
  port_ = ntohs(address.sin_port);
  // The seat lasts through the thread's creation, so the accept thread starts on the listener CPU
  // and its destructor returns this thread to the sender CPU.
  const ListenerSeat seat;
  thread_ = std::thread([this] { run(); });
}

Listener::~Listener() {
  // Set before the shutdown so that the failed accept it causes ends the loop.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  ::close(fd_);
}

std::string Listener::address() const { return "127.0.0.1:" + std::to_string(port_); }

void Listener::greet_as(std::string_view id, std::string_view home_id) {
  const std::lock_guard lock(greeting_mutex_);
  greeting_ = "nuv/1 " + std::string(id) + " " + std::string(home_id) + "\n";
}

void Listener::run() {
  char buffer[4096];
  while (!stopping_) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept only retries, and stopping_ is checked again first.
    if (client < 0) continue;
    std::string greeting;
    {
      const std::lock_guard lock(greeting_mutex_);
      // Copied under the lock so that greet_as can change it while a send is under way.
      greeting = greeting_;
    }
    (void)::send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    // The frame: its length, then the payload, whose first line holds the key when it has one.
    std::string frame;
    bool answered = false;
    // Reads until the peer closes; after the answer, later bytes are only counted.
    for (;;) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes_ += static_cast<std::uint64_t>(n);
      if (answered) continue;
      frame.append(buffer, static_cast<std::size_t>(n));
      if (frame.size() < 4) continue;
      const auto* prefix = reinterpret_cast<const unsigned char*>(frame.data());
      // A 4-byte big-endian length: bytes 00 00 01 00 give 256.
      const std::size_t size = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                               (std::size_t{prefix[2]} << 8) | prefix[3];
      if (frame.size() < 4 + size) continue;
      answered = true;
      const std::string_view payload = std::string_view(frame).substr(4, size);
      // The key is the 32 characters after the 12-character prefix, and the payload must be longer
      // than 44 bytes, so at least one byte follows the key.
      if (payload.starts_with("__NUV_KEY__:") && payload.size() > 12 + 32) {
        const std::string line = "stored " + std::string(payload.substr(12, 32)) + "\n";
        (void)::send(client, line.data(), line.size(), MSG_NOSIGNAL);
        ++confirmed_;
      }
    }
    ::close(client);
    // Counted only after the client socket is closed.
    ++connections_;
  }
}

}  // namespace nuv_bench
