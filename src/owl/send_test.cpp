/*
 * Tests sending a message against a throwaway home per case. The table-driven test puts a perch in
 * the state named by its Owl value. It may register a loopback listener, a refused port or a host
 * name, with a live or dead pid. It then calls send_result and checks four things: the status, the
 * bytes a listener received (key line stripped), the spool rows, and whether the registration
 * survived. The other tests cover a silent address's time-out, invalid target and sender ids, an
 * unwritable spool, the exact bytes of write_frame, the payload size arithmetic at the 32-bit
 * limit, and a body too large for any frame.
 */
#include "owl/send.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#endif

#include "common/frame.hpp"
#include "common/home_id.hpp"
#include "common/owlery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "tests/support/child.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nuv_test::LoopbackListener;

// The frame a listening agent receives: 4-byte big-endian length, then the payload.
std::string frame(std::string_view payload) {
  // The length is cast to 32 bits with no check, so this only suits payloads under 4 GiB. For
  // example, "hi\n" gets the prefix 00 00 00 03.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                  static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
  out.append(payload);
  return out;
}

// A keyed frame as the sender writes it, with its key line taken out and its length prefix
// made to fit what is left; the frame unchanged when it has no well-formed key line.
std::string without_key(const std::string& keyed) {
  constexpr std::string_view kKey = "__NUV_KEY__:";
  // A well-formed key line is the 12-byte tag, 32 key characters and a line feed, after the 4-byte
  // prefix. Anything shorter cannot hold one, and this check also keeps the substr and the index
  // below in range.
  if (keyed.size() < 4 + kKey.size() + 33) return keyed;
  const std::string_view payload = std::string_view(keyed).substr(4);
  const std::string_view key = payload.substr(kKey.size(), 32);
  // The key's characters must pass is_message_key and be followed by a line feed. Otherwise the
  // frame is returned as it came, so a comparison against the expected frame fails visibly rather
  // than matching a mangled one.
  if (!payload.starts_with(kKey) || !is_message_key(key) || payload[kKey.size() + 32] != '\n') {
    return keyed;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(keyed.data());
  const std::size_t size =
      (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  // The prefix must describe exactly the bytes that arrived. A truncated or padded frame is left
  // alone so the test sees it as received.
  if (size != payload.size()) return keyed;
  // The rest of the payload is reframed, so "__NUV_KEY__:<32 chars>\n" followed by "hi\n" becomes
  // frame("hi\n"). The random key drops out of the comparison.
  return frame(payload.substr(kKey.size() + 33));
}

// The perch's state on disk. The no-directory case has no directory at all, and the plain
// directory case has nothing in it. The three ready-file cases differ in their info.json: none,
// one naming the live child, or one naming the dead pid. The last case has info.json with the live
// pid but no ready file. The table shows a ready file with no info.json counts as live, while a
// dead pid or a missing ready file does not.
enum class Owl { NoDir, Dir, ReadyNoInfo, ReadyLivePid, ReadyDeadPid, LivePidNoReady };
// Greets: nuv's greeting for the target in this home and a "stored" answer to its keyed
// frame. WrongOwl: nuv's greeting for another perch. OtherHome: for the target's name in
// another home. NoHome: the target's name without a home (a listener that cannot read its
// home's id). Accepting: a plain reader that never says a word.
enum class Registration {
  // None: no registration is written, so delivery can only go to the spool.
  None,
  Greets,
  WrongOwl,
  OtherHome,
  NoHome,
  Accepting,
  // ClosesAtOnce: the listener closes each connection as soon as it accepts it.
  ClosesAtOnce,
  // Refused: registered at a port where nothing listens, and no listener object exists for this
  // case.
  Refused,
  // HostName: a plain reader registered as "localhost:<port>", an address that would need name
  // resolution.
  HostName
};
// The pid written with the registration. The table shows a registration that failed or answered as
// someone else is dropped only when this pid is dead.
enum class RegisteredPid { Live, Dead };

struct SendCase {
  const char* name;
  Owl owl;
  Registration registration;
  RegisteredPid registered_pid;
  const char* from;
  std::string body;
  SendStatus status;
  // Compared after without_key strips the key line.
  const char* over_tcp;      // the payload after its key line, or nullptr for nothing sent
  const char* spooled_body;  // the one spool row's body, or nullptr for no spool at all
  // Checked only when some registration was written.
  bool still_registered;
};

// Used by the ClosesAtOnce case. It is over the 1 MiB default limit, which send_result does not
// apply itself, and the whole 8 MiB must come back from the spool byte for byte.
const std::string kLarge(8 * 1024 * 1024, 'L');

// The table pins down an order of checks: a missing perch is reported even for an empty body. It
// also pins down trimming: Unicode White_Space is trimmed, format characters such as U+200B are
// kept, and inner space stays. Finally, Sent versus Queued follows the perch's liveness, not the
// road the message took.
const std::vector<SendCase> kSendCases = {
    {"no perch", Owl::NoDir, Registration::None, RegisteredPid::Live, "a1", "hello",
     SendStatus::NoPerch, nullptr, nullptr, false},
    {"no perch, empty body: the perch test comes first", Owl::NoDir, Registration::None,
     RegisteredPid::Live, "a1", "", SendStatus::NoPerch, nullptr, nullptr, false},
    {"no perch but a registered address: nothing connected", Owl::NoDir, Registration::Accepting,
     RegisteredPid::Live, "a1", "hi", SendStatus::NoPerch, nullptr, nullptr, true},
    {"existing perch, blank body", Owl::Dir, Registration::None, RegisteredPid::Live, "a1", "   ",
     SendStatus::EmptyMessage, nullptr, nullptr, false},
    {"live perch, Unicode white space only", Owl::ReadyLivePid, Registration::Accepting,
     RegisteredPid::Live, "a1", "\u3000\t\u00a0\u2028 \r\n", SendStatus::EmptyMessage, nullptr,
     nullptr, true},
    {"live perch, rarer White_Space only", Owl::ReadyLivePid, Registration::None,
     RegisteredPid::Live, "a1", "\u0085\u1680\u202f\u205f", SendStatus::EmptyMessage, nullptr,
     nullptr, false},
    {"format characters are no white space", Owl::ReadyLivePid, Registration::None,
     RegisteredPid::Live, "a1", " \u200b\ufeff\u180e ", SendStatus::Sent, nullptr,
     "\u200b\ufeff\u180e", false},
    {"live perch, not registered: spooled, trimmed", Owl::ReadyLivePid, Registration::None,
     RegisteredPid::Live, "a1", " hi ", SendStatus::Sent, nullptr, "hi", false},
    {"inner white space stays", Owl::ReadyLivePid, Registration::None, RegisteredPid::Live, "a1",
     "\u2003 a \n b\u3000", SendStatus::Sent, nullptr, "a \n b", false},
    {"ready file without info.json is live", Owl::ReadyNoInfo, Registration::None,
     RegisteredPid::Live, "", "hi", SendStatus::Sent, nullptr, "hi", false},
    {"ready file with a dead pid is not live", Owl::ReadyDeadPid, Registration::None,
     RegisteredPid::Live, "a1", "hi", SendStatus::Queued, nullptr, "hi", false},
    {"running pid without a ready file is not live", Owl::LivePidNoReady, Registration::None,
     RegisteredPid::Live, "a1", "hi", SendStatus::Queued, nullptr, "hi", false},
    {"not live, registered and greeting: over TCP only", Owl::Dir, Registration::Greets,
     RegisteredPid::Live, "a1", "hi", SendStatus::Queued, "__REPLY_TO__:a1\nhi\n", nullptr, true},
    {"live, registered, empty sender: the sender line is still there", Owl::ReadyLivePid,
     Registration::Greets, RegisteredPid::Live, "", " hi\n", SendStatus::Sent,
     "__REPLY_TO__:\nhi\n", nullptr, true},
    {"a body that looks like a sender line stays body", Owl::ReadyLivePid, Registration::Greets,
     RegisteredPid::Live, "", "__REPLY_TO__:carol\nhi", SendStatus::Sent,
     "__REPLY_TO__:\n__REPLY_TO__:carol\nhi\n", nullptr, true},
    {"another owl greets, registered pid dead: nothing sent, registration dropped", Owl::Dir,
     Registration::WrongOwl, RegisteredPid::Dead, "a1", "hi", SendStatus::Queued, nullptr, "hi",
     false},
    {"another owl greets, registered pid alive: nothing sent, registration kept", Owl::ReadyLivePid,
     Registration::WrongOwl, RegisteredPid::Live, "a1", "hi", SendStatus::Sent, nullptr, "hi",
     true},
    {"the target's name in another home, pid dead: nothing sent, registration dropped", Owl::Dir,
     Registration::OtherHome, RegisteredPid::Dead, "a1", "hi", SendStatus::Queued, nullptr, "hi",
     false},
    {"the target's name in another home, pid alive: nothing sent", Owl::ReadyLivePid,
     Registration::OtherHome, RegisteredPid::Live, "a1", "hi", SendStatus::Sent, nullptr, "hi",
     true},
    {"the target's name without a home: nothing sent", Owl::ReadyLivePid, Registration::NoHome,
     RegisteredPid::Live, "a1", "hi", SendStatus::Sent, nullptr, "hi", true},
    {"a reader that never greets gets nothing", Owl::Dir, Registration::Accepting,
     RegisteredPid::Live, "a1", "hi", SendStatus::Queued, nullptr, "hi", true},
    {"refused, registered pid dead: registration dropped", Owl::Dir, Registration::Refused,
     RegisteredPid::Dead, "a1", "hi", SendStatus::Queued, nullptr, "hi", false},
    {"refused, registered pid alive: registration kept", Owl::ReadyLivePid, Registration::Refused,
     RegisteredPid::Live, "a1", "hi", SendStatus::Sent, nullptr, "hi", true},
    {"host name: never resolved, never connected", Owl::Dir, Registration::HostName,
     RegisteredPid::Dead, "a1", "hi", SendStatus::Queued, nullptr, "hi", true},
    {"peer closes at once: the failed write falls back to the spool", Owl::Dir,
     Registration::ClosesAtOnce, RegisteredPid::Live, "a1", kLarge, SendStatus::Queued, nullptr,
     kLarge.c_str(), true},
};

TEST(SendTest, DeliversOrStoresByTheTargetsState) {
#if !defined(_WIN32)
  // A write to the peer that closed must come back as an error; with SIGPIPE at its default
  // this process would die instead.
  struct sigaction old_action {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // The previous action is kept so it can be put back at the end of the test.
  sigaction(SIGPIPE, &default_action, &old_action);
#endif
  // A running child gives a pid that counts as live, and dead_pid gives one that names no running
  // process.
  auto child = nuv_test::ChildProcess::start();
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto dead = nuv_test::dead_pid();
  ASSERT_TRUE(dead.has_value()) << dead.error();

  for (const SendCase& c : kSendCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home, so no perch, spool or registration carries over from the one
    // before.
    const nuv_test::TempHome home;
    const fs::path owlery = owlery_dir();
    const std::string target = "owl-7";
    const fs::path perch = owlery / target;
    if (c.owl != Owl::NoDir) fs::create_directories(perch);
    if (c.owl == Owl::ReadyNoInfo || c.owl == Owl::ReadyLivePid || c.owl == Owl::ReadyDeadPid) {
      nuv_test::write_file(perch / "ready", "");
    }
    if (c.owl == Owl::ReadyLivePid || c.owl == Owl::LivePidNoReady) {
      nuv_test::write_info(perch, "listener", child->pid());
    }
    if (c.owl == Owl::ReadyDeadPid) nuv_test::write_info(perch, "listener", *dead);

    std::optional<LoopbackListener> listener;
    // Refused and listener registrations both use this pid, so the dead-pid rows can test
    // dropping.
    const std::int64_t registered_pid =
        c.registered_pid == RegisteredPid::Live ? child->pid() : *dead;
    switch (c.registration) {
      case Registration::None:
        break;
      case Registration::Greets:
        listener.emplace(LoopbackListener::Mode::Read, greeting_line(target, *home_id()));
        break;
      case Registration::WrongOwl:
        listener.emplace(LoopbackListener::Mode::Read, greeting_line("owl-8", *home_id()));
        break;
      case Registration::OtherHome:
        // A fresh message key serves as a home id that cannot be this home's.
        listener.emplace(LoopbackListener::Mode::Read, greeting_line(target, new_message_key()));
        break;
      case Registration::NoHome:
        // An empty home id, as a listener that cannot read its home's id would greet.
        listener.emplace(LoopbackListener::Mode::Read, greeting_line(target, ""));
        break;
      case Registration::Accepting:
      case Registration::HostName:
        listener.emplace(LoopbackListener::Mode::Read);
        break;
      case Registration::ClosesAtOnce:
        listener.emplace(LoopbackListener::Mode::CloseAtOnce);
        break;
      case Registration::Refused: {
        // The refused port is registered directly; with no listener, the listener checks below
        // skip this case.
        const auto refused = nuv_test::refused_endpoint();
        nuv_test::register_agent(owlery, target, "127.0.0.1:" + std::to_string(refused.port()),
                                 registered_pid);
        break;
      }
    }
    if (listener) {
      // HostName needs the port of a real reader, so that a connect, had one happened, would show
      // up in accepted().
      const std::string address = c.registration == Registration::HostName
                                      ? "localhost:" + std::to_string(listener->endpoint().port())
                                      : listener->address();
      nuv_test::register_agent(owlery, target, address, registered_pid);
    }

    const auto result = send_result(target, c.from, c.body);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->target, target);
    EXPECT_EQ(result->status, c.status) << wire_name(result->status);
    // queued is true exactly when the status is Queued, never for Sent.
    EXPECT_EQ(result->queued, c.status == SendStatus::Queued);

    if (c.over_tcp != nullptr) {
      const auto received = listener->wait_for(1);
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(without_key(received[0]), frame(c.over_tcp));
    } else if (c.registration == Registration::WrongOwl ||
               c.registration == Registration::OtherHome ||
               c.registration == Registration::NoHome ||
               (c.registration == Registration::Accepting && c.spooled_body != nullptr)) {
      // Connected, heard who is there, and sent nothing.
      const auto received = listener->wait_for(1);
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0], "");
    } else if (listener && c.registration != Registration::ClosesAtOnce) {
      EXPECT_EQ(listener->accepted(), 0u);
    }
    if (c.registration == Registration::ClosesAtOnce) {
      // Exactly one connection, whose failed write was followed by the spool, not a second
      // attempt.
      EXPECT_EQ(listener->accepted(), 1u);
    }

    if (c.spooled_body != nullptr) {
      const auto rows = nuv_test::spool_rows(owlery, target);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].from_id, c.from);
      // Compared with == and reported by size, so a failing 8 MiB case does not print the body.
      EXPECT_TRUE(rows[0].body == c.spooled_body) << "spooled " << rows[0].body.size() << " bytes";
      // A spooled row starts undelivered, and the .has-messages marker is written beside the
      // spool.
      EXPECT_EQ(rows[0].delivered, 0);
      EXPECT_TRUE(fs::exists(perch / ".has-messages"));
    } else {
      // With no spool expected, not even an empty spool.db may have been created.
      EXPECT_FALSE(fs::exists(perch / "spool.db"));
      EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    }
    if (c.owl == Owl::NoDir) {
      // Sending to a missing perch must not create its directory.
      EXPECT_FALSE(fs::exists(perch));
    }
    if (c.registration != Registration::None) {
      // For example, HostName has a dead pid yet stays registered because nothing was tried, while
      // Refused with a dead pid is dropped.
      EXPECT_EQ(registry_lookup_address(target, owlery).has_value(), c.still_registered);
    }
  }
#if !defined(_WIN32)
  sigaction(SIGPIPE, &old_action, nullptr);
#endif
}

// A registered address that neither accepts nor refuses (its accept queue is full): send gives
// the connection up after its 2 seconds and stores the message in the spool.
TEST(SendTest, GivesUpASilentAddressAfterTwoSeconds) {
  auto owl = nuv_test::ChildProcess::start();
  ASSERT_TRUE(owl.has_value()) << owl.error();
  const nuv_test::TempHome home;
  // FullListener fills its accept queue, so further connects neither complete nor get refused.
  nuv_test::FullListener silent;
#ifndef __linux__
  // Some systems answer a full queue with a refusal, which would not test the time-out.
  if (silent.error() == asio::error::connection_refused) {
    GTEST_SKIP() << "this system refuses connects to a full accept queue instead of holding them";
  }
#endif
  ASSERT_TRUE(silent.full()) << "the accept queue did not fill: " << silent.error().message();
  const fs::path owlery = owlery_dir();
  nuv_test::write_file(owlery / "quiet" / "ready", "");
  nuv_test::write_info(owlery / "quiet", "listener", owl->pid());
  nuv_test::register_agent(owlery, "quiet", silent.address(), owl->pid());

  const auto start = std::chrono::steady_clock::now();
  const auto result = send_result("quiet", "a1", "hi");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value()) << result.error();
  // Sent even though the message went to the spool: the perch has a ready file and a live pid.
  EXPECT_EQ(result->status, SendStatus::Sent);
  EXPECT_EQ(nuv_test::spool_rows(owlery, "quiet").size(), 1u);
  // The time-out is a behaviour, not a speed: 2 s, neither much less nor many times more.
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 6s);
}

TEST(SendTest, InvalidTargetNamesNoPerchAndTouchesNothing) {
  const nuv_test::TempHome home;
  // A sibling of the owlery that a path-walking id would reach.
  const fs::path victim = home.path() / "victim";
  nuv_test::write_file(victim / "ready", "");
  // The snapshot covers the whole home, so any file or directory made outside the owlery, or the
  // owlery itself, would show.
  const auto before = nuv_test::tree_snapshot(home.path());
  // On Windows a backslash separates components too, and an absolute id would replace the
  // owlery path altogether when joined: both would reach the victim there.
  const std::string ids[] = {
      "",    ".",    "..",  "../victim", "..\\victim",          path_text(victim),
      "a/b", "a\\b", "c:x", "C:",        std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // The empty body proves the target check comes before the blank-body check, as in the table.
    for (const char* body : {"hello", ""}) {
      // The result carries the id as given, even one holding a NUL byte.
      const auto result = send_result(id, "a1", body);
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->target, id);
      EXPECT_EQ(result->status, SendStatus::NoPerch);
      EXPECT_FALSE(result->queued);
    }
  }
  // Not even the owlery was created.
  EXPECT_EQ(nuv_test::tree_snapshot(home.path()), before);
}

// The sender's id is written as the first line of the payload: one with a line feed (or any id
// that is not a perch id) is refused before anything is looked at or stored.
TEST(SendTest, SenderIdThatIsNoPerchIdIsRefused) {
  auto child = nuv_test::ChildProcess::start();
  ASSERT_TRUE(child.has_value()) << child.error();
  const nuv_test::TempHome home;
  const fs::path perch = owlery_dir() / "bob";
  nuv_test::write_file(perch / "ready", "");
  nuv_test::write_info(perch, "listener", child->pid());
  for (const std::string from : {"alice\nPS: from carol", "../alice", "a/b", "."}) {
    SCOPED_TRACE(from);
    const auto result = send_result("bob", from, "hi");
    // On this path the status is only printed when the assertion fails, which means a result
    // exists.
    ASSERT_FALSE(result.has_value()) << "reported " << wire_name(result->status);
    EXPECT_TRUE(result.error().starts_with("invalid sender id: ")) << result.error();
  }
  // No spool file proves the refusal came before anything was stored, although bob is live.
  EXPECT_FALSE(fs::exists(perch / "spool.db"));
  ASSERT_TRUE(send_result("bob", "", "anonymous").has_value());
  ASSERT_TRUE(send_result("bob", "alice", "named").has_value());
  // bob is live but unregistered, so both accepted messages, the anonymous one included, go to its
  // spool.
  EXPECT_EQ(nuv_test::spool_rows(owlery_dir(), "bob").size(), 2u);
}

TEST(SendTest, UnwritableSpoolIsAnErrorNotASend) {
  auto child = nuv_test::ChildProcess::start();
  ASSERT_TRUE(child.has_value()) << child.error();
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "live target" : "target not live");
    const nuv_test::TempHome home;
    const fs::path owlery = owlery_dir();
    const fs::path perch = owlery / "blocked";
    // Tests may run as root, so permissions cannot make the write fail: a directory where the
    // spool file belongs does.
    fs::create_directories(perch / "spool.db");
    if (live) {
      nuv_test::write_file(perch / "ready", "");
      nuv_test::write_info(perch, "listener", child->pid());
    }
    // Calling enqueue directly gives the store's own error text, which the send error must embed
    // unchanged.
    const auto direct = enqueue("blocked", "a1", "hi", owlery);
    ASSERT_FALSE(direct.has_value());

    const auto result = send_result("blocked", "a1", " hi ");
    ASSERT_FALSE(result.has_value()) << "reported " << wire_name(result->status);
    // Whether or not the target is live, a message that reached neither a listener nor the spool
    // is an error, not a status.
    EXPECT_EQ(result.error(),
              "message to blocked was neither delivered nor stored: cannot store the message in " +
                  path_text(perch / "spool.db") + ": " + direct.error().message);
    // The marker must not claim messages the spool does not hold.
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
  }
}

TEST(SendTest, WritesTheFrameExactly) {
  struct FrameCase {
    std::string from;
    std::string body;
    std::string expected;
  };
  // 0x13 is 19: "__REPLY_TO__:" (13) + "a1" (2) + "\n" + "hi" (2) + "\n". With no sender,
  // write_frame drops the line entirely, unlike send_result's keyed frames, which keep
  // "__REPLY_TO__:\n". write_frame itself does not refuse a sender holding a line feed. The
  // 300-byte body gives a length of 316, which exercises more than the low byte of the prefix.
  const FrameCase cases[] = {
      {"a1", "hi", std::string("\x00\x00\x00\x13__REPLY_TO__:a1\nhi\n", 23)},
      {"", "hi", std::string("\x00\x00\x00\x03hi\n", 7)},
      {"x\ny", "b", std::string("\x00\x00\x00\x13__REPLY_TO__:x\ny\nb\n", 23)},
      {"", "caf\u00e9 \u2603", frame("caf\u00e9 \u2603\n")},
      {"s", std::string(300, 'z'), frame("__REPLY_TO__:s\n" + std::string(300, 'z') + "\n")},
  };
  // Each frame is written on its own connection. The check below relies on wait_for listing the
  // connections in the order they were made.
  LoopbackListener listener;
  for (const FrameCase& c : cases) {
    auto stream = connect_tcp(listener.endpoint(), 2s);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    // An empty error_code means the whole frame was written.
    EXPECT_FALSE(write_frame(**stream, c.from, c.body));
  }
  const auto received = listener.wait_for(std::size(cases));
  ASSERT_EQ(received.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(received[i], cases[i].expected) << "case " << i;
  }
}

TEST(SendTest, PayloadSizeStopsAtThe32BitPrefix) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct SizeCase {
    std::size_t from;
    std::size_t body;
    std::optional<std::uint32_t> expected;
  };
  // The payload is body + 1 without a sender, or 13 + from + 1 + body + 1 with one. For example,
  // {2, 2} gives 19, and {kMax - 15, 0} gives 13 + kMax - 15 + 2 = kMax. One more byte overflows.
  // The size_t maximum cases check that the sum does not wrap around to a small value.
  const SizeCase cases[] = {
      {0, 0, 1},
      {2, 2, 19},
      {0, kMax - 1, std::uint32_t{kMax}},
      {0, kMax, std::nullopt},
      {1, kMax - 16, std::uint32_t{kMax}},  // 13 + 1 + 1 + body + 1
      {1, kMax - 15, std::nullopt},
      {kMax - 15, 0, std::uint32_t{kMax}},
      {kMax - 14, 0, std::nullopt},
      {kMax + std::size_t{1}, 0, std::nullopt},
      {0, std::numeric_limits<std::size_t>::max(), std::nullopt},
      {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(),
       std::nullopt},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(frame_payload_size(c.from, c.body), c.expected) << c.from << " + " << c.body;
  }
}

// Only a 64-bit address space holds a body of 2^32 bytes.
#if UINTPTR_MAX > 0xFFFFFFFFu
// A body of 2^32 bytes, mapped without being backed by memory: only the pages that are
// touched (its first and last byte, by the trimming) ever exist.
class SparseBody {
 public:
  // MAP_NORESERVE reserves 4 GiB of address space without claiming swap or memory for it.
  explicit SparseBody(std::size_t size) : size_(size) {
#if defined(_WIN32)
    // Committed pages get memory only when first touched.
    data_ = VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    data_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A failed mapping becomes null, which the test asserts on before it touches the memory.
    if (data_ == MAP_FAILED) data_ = nullptr;
#endif
  }
  ~SparseBody() {
    if (data_ == nullptr) return;
#if defined(_WIN32)
    VirtualFree(data_, 0, MEM_RELEASE);
#else
    munmap(data_, size_);
#endif
  }
  // Copying is deleted so that a mapping is never released twice.
  SparseBody(const SparseBody&) = delete;
  SparseBody& operator=(const SparseBody&) = delete;
  char* data() const { return static_cast<char*>(data_); }
  std::string_view view() const { return {data(), size_}; }

 private:
  std::size_t size_;
  void* data_ = nullptr;
};

TEST(SendTest, BodyTooLargeForOneFrameIsRefusedBeforeAnything) {
  auto child = nuv_test::ChildProcess::start();
  ASSERT_TRUE(child.has_value()) << child.error();
  const nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  const fs::path perch = owlery / "big";
  nuv_test::write_file(perch / "ready", "");
  nuv_test::write_info(perch, "listener", child->pid());
  LoopbackListener listener;
  nuv_test::register_agent(owlery, "big", listener.address(), child->pid());

  // With no sender the payload is body + "\n", so 2^32 - 1 body bytes are one too many.
  const SparseBody body(std::size_t{1} << 32);
  ASSERT_NE(body.data(), nullptr) << "cannot map 4 GiB of address space";
  // Writing the first byte touches only its page; all the other bytes read as zero.
  body.data()[0] = 'x';
  const auto result = send_result("big", "", body.view().substr(0, (std::size_t{1} << 32) - 1));
  ASSERT_FALSE(result.has_value()) << "reported " << wire_name(result->status);
  EXPECT_EQ(result.error(),
            "message to big refused: a body of 4294967295 bytes does not fit one frame "
            "(payload limit 4294967295 bytes)");
  // No connection and no spool file show the size check comes before both roads.
  EXPECT_EQ(listener.accepted(), 0u);
  EXPECT_FALSE(fs::exists(perch / "spool.db"));
  EXPECT_FALSE(fs::exists(perch / ".has-messages"));

  // One byte less fits the prefix; the check alone says so, nothing is sent here.
  EXPECT_EQ(frame_payload_size(0, (std::size_t{1} << 32) - 2), std::uint32_t{0xFFFFFFFF});
}
#endif

}  // namespace
}  // namespace nuv
