// Messages per second and latency (p50, p99) from `nuv send A:...` on one home to bob's listener
// printing the message on another, the two homes linked by their bridges through a nats-server
// on loopback; beside it the floor: the same JetStream messages (a stream, a key per message,
// a durable pull consumer with explicit acks) published and consumed with the C client alone.
// Usage: nuv_bridge_bench NUV_PATH [MESSAGES]. Starts and ends every process it uses.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A forked process, with the read end of its stdout pipe when spawned with read; end() resets it
// so that pid -1 makes a second end() do nothing.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // its standard output, when asked for
};

// Starts argv with `home` as NUV_HOME; its standard output to the returned stream when `read`.
Child spawn(const std::vector<std::string>& argv, const std::string& home, bool read) {
  // The fds stay -1 when read is false, and the child's stdout then goes to /dev/null.
  int pipe_fds[2] = {-1, -1};
  if (read && ::pipe(pipe_fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // An empty home leaves NUV_HOME as inherited, which is how nats-server is started.
    if (!home.empty()) ::setenv("NUV_HOME", home.c_str(), 1);
    // Every standard stream not piped back goes to /dev/null, so child output never mixes with the
    // report lines.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(read ? pipe_fds[1] : null, 1);
    ::dup2(null, 2);
    // execv does not search PATH, so argv[0] must be a path; a failed exec exits 127, which run()
    // returns like any exit code.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Child child{pid, nullptr};
  // The parent closes the write end so that fgets sees end-of-file once the child exits.
  if (read) {
    ::close(pipe_fds[1]);
    child.out = ::fdopen(pipe_fds[0], "r");
  }
  return child;
}

// Sends SIGTERM and reaps the child before closing its stream.
void end(Child& child) {
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (child.out) std::fclose(child.out);
  child = {};
}

// Blocks until the child exits and returns its exit code, or -1 when a signal ended it.
int run(const std::vector<std::string>& argv, const std::string& home) {
  Child child = spawn(argv, home, false);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns one line of up to 4095 bytes with its newline, or an empty string at end-of-file, so a
// dead child makes the loops run through instead of waiting.
std::string read_line(FILE* in) {
  char buffer[4096];
  if (std::fgets(buffer, sizeof buffer, in) == nullptr) return {};
  return buffer;
}

// Binding to port 0 makes the kernel choose an unused loopback port, which getsockname reads back
// before the socket is closed.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy and sorts it; at(q) indexes floor(q*(n-1)), so with 200 samples p50 is index 99 and
// p99 index 197, and 200 messages in 0.5 s report 400 msg/s.
void report(const char* name, std::vector<double> latencies, Clock::duration burst, int count) {
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  std::printf("%-28s p50 %7.2f ms  p99 %7.2f ms  burst of %d: %8.1f msg/s\n", name, at(0.5),
              at(0.99), count, count / std::chrono::duration<double>(burst).count());
}

// The floor: publish with a key and wait for the stream's ack, then fetch it and ack it.
void floor_bench(const std::string& url, int count) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) std::abort();
  natsConnection_JetStream(&js, nc, nullptr);
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  // The wildcard covers floor.b.in, the only subject published here.
  const char* subjects[] = {"floor.*.in"};
  config.Name = "FLOOR";
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  // With work-queue retention, acked messages leave the stream, so the burst phase starts from an
  // empty queue.
  config.Retention = js_WorkQueuePolicy;
  js_AddStream(nullptr, js, &config, nullptr, nullptr);
  jsSubOptions sub_options;
  jsSubOptions_Init(&sub_options);
  sub_options.Stream = "FLOOR";
  sub_options.Config.AckPolicy = js_AckExplicit;
  natsSubscription* sub = nullptr;
  // A durable pull consumer "floor-b" on FLOOR with explicit acks, as the bridge uses.
  if (js_PullSubscribe(&sub, js, "floor.b.in", "floor-b", nullptr, &sub_options, nullptr) !=
      NATS_OK)
    std::abort();
  // A fresh random MsgId per message keeps JetStream's duplicate detection from dropping repeated
  // bodies such as "m0" in the burst.
  std::mt19937_64 random{std::random_device{}()};
  const auto publish = [&](int i) {
    char key[40];
    // Two 64-bit draws give 32 hex digits, which fit key[40] with the NUL.
    std::snprintf(key, sizeof key, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = key;
    const std::string body = "m" + std::to_string(i);
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, "floor.b.in", nullptr, body.data(), static_cast<int>(body.size()));
    natsMsgHeader_Set(msg, "Nuv-To", "bob");
    // js_PublishMsg waits for the stream's ack, so each publish is a full round trip.
    if (js_PublishMsg(nullptr, js, msg, &options, nullptr) != NATS_OK) std::abort();
    natsMsg_Destroy(msg);
  };
  // Fetches batches of up to 64 with a 5000 ms wait and acks each message synchronously; any fetch
  // failure, including a timeout, aborts.
  const auto take = [&](int want) {
    int got = 0;
    while (got < want) {
      natsMsgList list{nullptr, 0};
      if (natsSubscription_Fetch(&list, sub, 64, 5000, nullptr) != NATS_OK) std::abort();
      for (int i = 0; i < list.Count; ++i) natsMsg_AckSync(list.Msgs[i], nullptr, nullptr);
      got += list.Count;
      natsMsgList_Destroy(&list);
    }
  };
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    publish(i);
    take(1);
    latencies.push_back(ms(Clock::now() - start));
  }
  // Burst: every publish first, then one drain, with the time covering both.
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) publish(i);
  take(count);
  report("floor (C client alone)", latencies, Clock::now() - start, count);
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nuv_bridge_bench NUV_PATH [MESSAGES]\n");
    return 2;
  }
  const std::string nuv = argv[1];
  // A non-numeric argument gives 0 through atoi; with no argument, 200 messages.
  const int count = argc > 2 ? std::atoi(argv[2]) : 200;
  ::signal(SIGPIPE, SIG_IGN);
  // The pid in the name keeps concurrent runs from sharing homes or the server store.
  const fs::path dir =
      fs::temp_directory_path() / ("nuv-bridge-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B");
  fs::permissions(dir, fs::perms::owner_all);
  const int port = free_port();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  // JetStream on, storing under dir/store, listening only on loopback at the chosen port.
  Child server = spawn({"/usr/sbin/nats-server", "-js", "-sd", (dir / "store").string(), "-a",
                        "127.0.0.1", "-p", std::to_string(port)},
                       "", false);
  // A fixed wait stands in for a readiness check on the server.
  std::this_thread::sleep_for(1s);
  const std::string a = (dir / "A").string(), b = (dir / "B").string();
  Child bridge_a = spawn({nuv, "bridge", "--nats", url, "--machine", "A"}, a, true);
  Child bridge_b = spawn({nuv, "bridge", "--nats", url, "--machine", "B"}, b, true);
  // Each read blocks until that bridge prints its first line, which is then discarded.
  read_line(bridge_a.out);  // ready records
  read_line(bridge_b.out);
  Child listener = spawn({nuv, "listen", "bob"}, b, true);
  // Gives the listener time to start before the first send.
  std::this_thread::sleep_for(500ms);

  std::vector<double> latencies;
  // Each sample covers a whole `nuv send` process, start to exit, plus the wait for the listener's
  // line.
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    run({nuv, "send", "B:bob", "m" + std::to_string(i), "--from", "alice"}, a);
    read_line(listener.out);
    latencies.push_back(ms(Clock::now() - start));
  }
  // The sends run one after another, since run() waits for each; only then are the listener's
  // lines drained.
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i)
    run({nuv, "send", "B:bob", "m" + std::to_string(i), "--from", "alice"}, a);
  for (int i = 0; i < count; ++i) read_line(listener.out);
  report("nuv send -> bridge -> listen", latencies, Clock::now() - start, count);

  // The same from an owl of bob's own home: what one machine costs, for scale.
  latencies.clear();
  // The same pattern inside home B with no bridge or server, from carol to bob.
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    run({nuv, "send", "bob", "l" + std::to_string(i), "--from", "carol"}, b);
    read_line(listener.out);
    latencies.push_back(ms(Clock::now() - begin));
  }
  const auto local_start = Clock::now();
  for (int i = 0; i < count; ++i) run({nuv, "send", "bob", "l" + std::to_string(i)}, b);
  for (int i = 0; i < count; ++i) read_line(listener.out);
  report("nuv send -> listen (one home)", latencies, Clock::now() - local_start, count);

  // Runs against the same server after the nuv phases.
  floor_bench(url, count);

  // The listener and bridges are stopped before the server they depend on.
  end(listener);
  end(bridge_a);
  end(bridge_b);
  end(server);
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  // Releases the NATS library's global state after every connection is destroyed.
  nats_Close();
  return 0;
}
