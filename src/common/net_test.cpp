/*
 * Tests for the socket layer. Address parsing is checked against a table of texts that must or
 * must not parse. The write loop is driven by scripted write functions. Real loopback connections
 * cover refusal, the connect time-out, writes to a closed peer and writes interrupted by signals.
 * The owner lookup is tried on this process's own connection and on a sample kernel table, and
 * loopback detection on text that must round-trip. Tests that depend on platform behaviour skip
 * rather than fail where that behaviour differs.
 */
#include "common/net.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

#include "tests/support/listener.hpp"

namespace nuv {
namespace {

using namespace std::chrono_literals;

// One parse case. When `address` is nullptr the text must fail to parse, and `port` is not looked
// at.
struct AddressCase {
  const char* text;
  const char* address;  // as asio prints it; nullptr when the text must not parse
  std::uint16_t port;
};

const AddressCase kAddressCases[] = {
    {"127.0.0.1:8080", "127.0.0.1", 8080},
    {"0.0.0.0:0", "0.0.0.0", 0},
    {"255.255.255.255:65535", "255.255.255.255", 65535},
    {"10.0.0.1:007", "10.0.0.1", 7},
    {"[::1]:9000", "::1", 9000},
    {"[::]:1", "::", 1},
    {"[2001:db8::8:800:200c:417a]:443", "2001:db8::8:800:200c:417a", 443},
    {"[1:2:3:4:5:6:7:8]:80", "1:2:3:4:5:6:7:8", 80},
    {"[1::]:80", "1::", 80},
    {"[::ffff:192.0.2.1]:80", "::ffff:192.0.2.1", 80},
    {"[FE80::ABCD]:80", "fe80::abcd", 80},
    {"localhost:8080", nullptr, 0},
    {"example.com:80", nullptr, 0},
    {"[localhost]:80", nullptr, 0},
    {"127.0.0.1", nullptr, 0},
    {"127.0.0.1:", nullptr, 0},
    {"127.0.0.1:65536", nullptr, 0},
    {"127.0.0.1:99999999999999999999", nullptr, 0},
    {"127.0.0.1:-1", nullptr, 0},
    {"127.0.0.1:+80", nullptr, 0},
    {"127.0.0.1: 80", nullptr, 0},
    {" 127.0.0.1:80", nullptr, 0},
    {"127.0.0.1:80 ", nullptr, 0},
    {"127.0.0.1:0x50", nullptr, 0},
    {"127.0.0.01:80", nullptr, 0},
    {"256.0.0.1:80", nullptr, 0},
    {"1.2.3:80", nullptr, 0},
    {"1.2.3.4.5:80", nullptr, 0},
    {"1.2.3.:80", nullptr, 0},
    {"::1:80", nullptr, 0},
    {"[::1]", nullptr, 0},
    {"[::1]:", nullptr, 0},
    {"[::1]80", nullptr, 0},
    {"::1]:80", nullptr, 0},
    {"[::1:80", nullptr, 0},
    {"[1::2::3]:80", nullptr, 0},
    {"[1:2:3:4:5:6:7:8:9]:80", nullptr, 0},
    {"[1:2:3:4:5:6:7]:80", nullptr, 0},
    {"[1:2:3:4:5:6:7:8::]:80", nullptr, 0},
    {"[12345::1]:80", nullptr, 0},
    {"[:1:2:3:4:5:6:7]:80", nullptr, 0},
    {"[::g]:80", nullptr, 0},
    {"[fe80::1%1]:80", nullptr, 0},
    {"[fe80::1%eth0]:80", nullptr, 0},
    {"[1.2.3.4]:80", nullptr, 0},
    {"[1.2.3.4::]:80", nullptr, 0},
    {"[127.0.0.1]:80", nullptr, 0},
    {"", nullptr, 0},
    {":80", nullptr, 0},
};

// SCOPED_TRACE labels each failure with its input text. The ASSERT ends the whole test at the
// first text that should parse but does not, since the checks after it would dereference an empty
// optional.
TEST(NetTest, ParsesOnlyLiteralSocketAddresses) {
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.text);
    const auto endpoint = parse_socket_address(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(endpoint.has_value());
      continue;
    }
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->address().to_string(), c.address);
    EXPECT_EQ(endpoint->port(), c.port);
  }
}

// The family follows the form of the text: brackets give IPv6, dotted digits IPv4.
TEST(NetTest, IPv6AddressGetsTheIPv6Family) {
  const auto v6 = parse_socket_address("[::1]:80");
  const auto v4 = parse_socket_address("127.0.0.1:80");
  ASSERT_TRUE(v6 && v4);
  EXPECT_EQ(v6->protocol(), asio::ip::tcp::v6());
  EXPECT_EQ(v4->protocol(), asio::ip::tcp::v4());
}

// A write function that follows a script: each step takes at most `take` bytes, or fails.
struct WriteStep {
  // An upper bound: the script's function clips it to what is left, so the last step may name more
  // than remains.
  std::size_t take;
  std::error_code error;
};

// `expected` is what write_all_with must return, and `written` the prefix of the data taken before
// it stopped.
struct WriteLoopCase {
  const char* name;
  std::vector<WriteStep> script;
  std::error_code expected;
  std::string written;  // what must have been taken, in order
};

// Example: "zero bytes taken" takes 4 bytes ("0123"), then a call takes 0 with no error, so the
// loop must return io_error having taken exactly "0123". Both the standard and Asio's interrupted
// codes must be retried.
TEST(NetTest, WriteLoopContinuesRetriesAndStops) {
  const std::string data = "0123456789";
  const std::error_code interrupted = std::make_error_code(std::errc::interrupted);
  const std::error_code asio_interrupted = asio::error::interrupted;
  const std::error_code reset = std::make_error_code(std::errc::connection_reset);
  const std::error_code io_error = std::make_error_code(std::errc::io_error);
  const WriteLoopCase cases[] = {
      {"all at once", {{10, {}}}, {}, "0123456789"},
      {"partial writes", {{3, {}}, {1, {}}, {6, {}}}, {}, "0123456789"},
      {"interrupted, then resumed",
       {{4, {}}, {0, interrupted}, {0, asio_interrupted}, {6, {}}},
       {},
       "0123456789"},
      {"zero bytes taken", {{4, {}}, {0, {}}}, io_error, "0123"},
      {"an error ends it", {{2, {}}, {0, reset}}, reset, "01"},
  };
  for (const WriteLoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string taken;
    std::size_t step = 0;
    const std::error_code result =
        write_all_with(data, [&](std::span<const char> rest, std::error_code& error) {
          // A call past the script's end is a test failure. It also answers io_error, which is not
          // an interruption, so the loop under test stops instead of spinning.
          EXPECT_LT(step, c.script.size()) << "written after the loop should have stopped";
          if (step >= c.script.size()) {
            error = io_error;
            return std::size_t{0};
          }
          const WriteStep& s = c.script[step++];
          error = s.error;
          const std::size_t n = std::min(s.take, rest.size());
          taken.append(rest.data(), n);
          return n;
        });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(taken, c.written);
    // Every scripted step must have been used, no fewer: a loop that stops early fails here even
    // when its result matches.
    EXPECT_EQ(step, c.script.size());
  }
}

// An empty span must succeed without a single call to the write function.
TEST(NetTest, EmptyWriteCallsNothing) {
  bool called = false;
  const std::error_code result = write_all_with({}, [&](std::span<const char>, std::error_code&) {
    called = true;
    return std::size_t{0};
  });
  EXPECT_FALSE(result);
  EXPECT_FALSE(called);
}

// Bytes with no short period: i*7 cycles through 256 values, and i/251 shifts that cycle every 251
// bytes. Example: byte 251 is (1757+1)&0xFF = 222. A repeated, dropped or misplaced chunk
// therefore changes the received data.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// The stream is destroyed at the end of the inner block, closing the connection before the test
// waits on the listener. The extra 17 bytes keep the size off a power of two.
TEST(NetTest, WritesEveryByteToALoopbackPeer) {
  // Several megabytes: far more than the socket buffers, so the writes are partial.
  const std::string data = pattern(8 * 1024 * 1024 + 17);
  nuv_test::LoopbackListener listener;
  {
    auto stream = connect_tcp(listener.endpoint(), 2s);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    EXPECT_FALSE(write_all(**stream, data));
  }
  const auto received = listener.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == data) << "received " << received[0].size() << " bytes";
}

// A refusal must be reported at once, well under the 2 s limit, not waited out until the time-out.
TEST(NetTest, ConnectToAPortNobodyListensOnIsRefused) {
  const auto start = std::chrono::steady_clock::now();
  const auto stream = connect_tcp(nuv_test::refused_endpoint(), 2s);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), asio::error::connection_refused) << stream.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(NetTest, ConnectGivesUpAfterItsTimeout) {
  // Linux drops SYNs for a listener whose accept queue is full, so once a backlog of 0 holds one
  // unaccepted connection, the next connect hangs until our time-out ends it.
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  const asio::ip::tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  acceptor.open(any_port.protocol());
  acceptor.bind(any_port);
  // A backlog of 0, so that at most about one unaccepted connection fits before further connects
  // hang.
  acceptor.listen(0);
  std::vector<std::unique_ptr<TcpStream>> kept;
  std::optional<std::chrono::steady_clock::duration> timed_out_after;
  // Up to 5 attempts. Connects that succeed stay open in `kept` so they keep filling the queue,
  // and the loop ends at the first one that fails.
  for (int attempt = 0; attempt < 5 && !timed_out_after; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = connect_tcp(acceptor.local_endpoint(), 300ms);
    if (stream) {
      kept.push_back(std::move(*stream));
      continue;
    }
#if !defined(__linux__)
    // Elsewhere a refusal means the system does not hold such connects, and the time-out cannot be
    // observed this way.
    if (stream.error() == asio::error::connection_refused) {
      GTEST_SKIP() << "this system refuses connects to a full accept queue instead of holding them";
    }
#endif
    ASSERT_EQ(stream.error(), std::errc::timed_out) << stream.error().message();
    timed_out_after = std::chrono::steady_clock::now() - start;
  }
  ASSERT_TRUE(timed_out_after.has_value()) << "every connect was accepted";
  // The time-out must have been waited out, at least 300 ms, yet ended well before 1 s.
  EXPECT_GE(*timed_out_after, 300ms);
  EXPECT_LT(*timed_out_after, 1s);
}

#if !defined(_WIN32)
// Sets a signal's disposition for one scope and puts the old one back.
class ScopedSignal {
 public:
  // Installs `handler` for `signal` and saves the previous disposition in `old_`, which the
  // destructor puts back.
  ScopedSignal(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked calls return EINTR
    sigaction(signal_, &action, &old_);
  }
  ~ScopedSignal() { sigaction(signal_, &old_, nullptr); }
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;

 private:
  int signal_;
  struct sigaction old_ {};
};

// Written from the signal handler on the writer thread and read on the main thread, so atomic. The
// handler does nothing but this one add.
std::atomic<int> g_signals_seen{0};
void count_signal(int) { g_signals_seen.fetch_add(1); }
#endif

// SIGPIPE is set to its default for the test, so a write that raised it would kill the process;
// the test passing shows the writes report an error instead.
TEST(NetTest, WritingToAClosedPeerIsAnErrorNotSigpipe) {
#if !defined(_WIN32)
  // With SIGPIPE at its default this process dies if a write raises it.
  const ScopedSignal default_sigpipe(SIGPIPE, SIG_DFL);
#endif
  nuv_test::LoopbackListener listener(nuv_test::LoopbackListener::Mode::CloseAtOnce);
  auto stream = connect_tcp(listener.endpoint(), 2s);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  // The connection must have reached the listener before the writes begin.
  ASSERT_EQ(listener.wait_for(1).size(), 1u);
  const std::string chunk(64 * 1024, 'x');
  std::error_code error;
  // The first write may still be taken by the kernel; the peer's reset then fails a later one.
  for (int i = 0; i < 200 && !error; ++i) {
    // Up to 200 writes of 64 KiB, 5 ms apart, giving the peer's close time to turn into a failed
    // write.
    error = write_all(**stream, chunk);
    if (!error) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(error) << "writes to a closed peer kept succeeding";
  // POSIX reports a broken pipe or a reset; Winsock a reset or an abort.
  EXPECT_TRUE(error == asio::error::broken_pipe || error == asio::error::connection_reset ||
              error == asio::error::connection_aborted)
      << error.message();
}

// Checks that a write blocked for buffer space survives signals: the interrupted sends are retried
// and every byte still arrives in order.
TEST(NetTest, WritesInterruptedBySignalsAreRetried) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no signals that interrupt a blocking socket write";
#else
  // No SA_RESTART, so each SIGUSR1 makes a blocked send return EINTR rather than resume inside the
  // kernel.
  const ScopedSignal counting(SIGUSR1, count_signal);
  g_signals_seen = 0;
  nuv_test::LoopbackListener listener(nuv_test::LoopbackListener::Mode::Hold);
  // 32 MiB is far more than the socket buffers hold while nobody reads, so the writer blocks.
  const std::string data = pattern(32 * 1024 * 1024);
  auto stream = connect_tcp(listener.endpoint(), 2s);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  std::atomic<bool> done{false};
  std::error_code result;
  pthread_t writer_handle{};
  std::atomic<bool> started{false};
  std::thread writer([&] {
    // The handle is stored before the atomic `started` is set, so the main thread reads it only
    // once it is written.
    writer_handle = pthread_self();
    started = true;
    result = write_all(**stream, data);
    done = true;
  });
  while (!started) std::this_thread::yield();
  // Nobody reads yet, so the writer is blocked waiting for buffer space when the signals come.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    pthread_kill(writer_handle, SIGUSR1);
  }
  std::this_thread::sleep_for(20ms);
  // Taken before release: a writer already done here was never blocked, and the signals proved
  // nothing.
  const bool finished_before_release = done;
  listener.release();
  writer.join();
  // Resets the unique_ptr inside the expected, destroying the stream and closing the connection
  // before the listener is asked what it received.
  stream->reset();
  EXPECT_FALSE(finished_before_release) << "the writer was not blocked";
  EXPECT_GE(g_signals_seen.load(), 1);
  EXPECT_FALSE(result) << result.message();
  const auto received = listener.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == data) << "received " << received[0].size() << " bytes";
#endif
}

}  // namespace
}  // namespace nuv

namespace nuv {
namespace {

// Both ends are in this process, so the peer must be found to be the same user in each family.
// IPv6 is skipped only when the socket cannot be opened or bound.
TEST(NetTest, PeerOfOurOwnConnectionIsTheSameUser) {
  const asio::ip::address loopbacks[] = {asio::ip::address_v4::loopback(),
                                         asio::ip::address_v6::loopback()};
  for (const auto& loopback : loopbacks) {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context);
    const asio::ip::tcp::endpoint any_port(loopback, 0);
    std::error_code error;
    acceptor.open(any_port.protocol(), error);
    if (!error) acceptor.bind(any_port, error);
    if (error && loopback.is_v6()) continue;  // no IPv6 on this machine
    ASSERT_FALSE(error) << error.message();
    acceptor.listen();
    auto stream = connect_tcp(acceptor.local_endpoint(), 2s);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    asio::ip::tcp::socket accepted(context);
    acceptor.accept(accepted);
    EXPECT_TRUE(peer_is_same_user(accepted)) << loopback.to_string();
  }
}

TEST(NetTest, OwnerOfASocketInTheKernelsTable) {
  // The addresses in the table are the 32-bit words as a little-endian kernel prints them, for
  // example 0100007F for 127.0.0.1. Ports are plain hex: 904F is 36943 and A0DE is 41182.
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the table below is written as a little-endian kernel prints it";
  }
  // As Linux prints it: a heading, a listening socket, a connection whose two ends are both
  // on this machine (the second end just closed: inode 0), a line cut short, and IPv6.
  const std::string_view table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:904F 00000000:0000 0A 00000000:00000001 00:00000000 00000000  1000        "
      "0 1393012 2 000000008e4d58c7 100 0 0 10 0\n"
      "   1: 0100007F:A0DE 0100007F:904F 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 1393013 2 0000000076ea1861 20 0 0 10 -1\n"
      "   2: 0100007F:904F 0100007F:A0DE 01 00000000:00000000 00:00000000 00000000     0        "
      "0 0 1 00000000752990f7 20 0 0 10 -1\n"
      "   3: 0100007F:1234 0100007F:904F 01 00000000:00000000 00:00000000\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:C350 01 "
      "00000000:00000000 00:00000000 00000000    33        0 77 1 0000000000000000 20 4 30 10 -1\n";
  struct Case {
    const char* local;
    const char* remote;
    std::optional<TcpTableOwner> owner;
  };
  // The first case matches row 1 (uid 1000, inode 1393013). The second matches row 2, the closed
  // end (uid 0, inode 0). Port 4660 (hex 1234) appears only on the cut-short row, so nothing
  // matches it. The IPv6 row matches one way round only.
  const Case cases[] = {
      {"127.0.0.1:41182", "127.0.0.1:36943", TcpTableOwner{1000, 1393013}},
      {"127.0.0.1:36943", "127.0.0.1:41182", TcpTableOwner{0, 0}},
      {"127.0.0.1:36943", "127.0.0.1:41183", std::nullopt},  // one port off
      {"127.0.0.2:41182", "127.0.0.1:36943", std::nullopt},  // one address off
      {"127.0.0.1:4660", "127.0.0.1:36943", std::nullopt},   // only a cut line has it
      {"[::1]:8080", "[::1]:50000", TcpTableOwner{33, 77}},
      {"[::1]:50000", "[::1]:8080", std::nullopt},
  };
  for (const Case& c : cases) {
    // Dereferenced unchecked: every case text must parse.
    const auto found = find_in_proc_net_tcp(table, *parse_socket_address(c.local),
                                            *parse_socket_address(c.remote));
    ASSERT_EQ(found.has_value(), c.owner.has_value()) << c.local << " " << c.remote;
    if (!found) continue;
    EXPECT_EQ(found->uid, c.owner->uid) << c.local;
    EXPECT_EQ(found->inode, c.owner->inode) << c.local;
  }
}

TEST(NetTest, LoopbackAddressesAndTheirText) {
  struct Case {
    const char* text;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1:1", true},  {"127.255.3.4:80", true},       {"[::1]:9", true},
                        {"128.0.0.1:1", false}, {"0.0.0.0:1", false},           {"[::]:1", false},
                        {"10.0.0.1:5", false},  {"[::ffff:127.0.0.1]:1", false}};
  for (const Case& c : cases) {
    const auto endpoint = parse_socket_address(c.text);
    ASSERT_TRUE(endpoint.has_value()) << c.text;
    EXPECT_EQ(is_loopback_address(endpoint->address()), c.loopback) << c.text;
    EXPECT_EQ(socket_address_text(*endpoint), c.text);
  }
}

}  // namespace
}  // namespace nuv
