// Entries that are not the plain files the tool expects: FIFOs, symbolic links to files outside
// the home, and records far larger than any real one. Every command must return (never wait on
// a FIFO), never write through a link, and treat such an entry as "cannot be read".
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/commands.hpp"
#include "tests/support/fifo.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nuv_test::make_fifo;
using nuv_test::write_file;

// Puts an entry the commands do not expect into a temporary home and calls a command's function in
// this process. The entry is a FIFO, a symbolic link to a file or store elsewhere, or an oversized
// record. The test then folds what the command answered, and what it left behind, into one string
// and compares it with the row's expected text. Home derives every path a row lays out from the
// temporary directory. Each Case pairs a setup, which returns the FIFOs it made, with a run that
// describes the outcome. The test hands those FIFOs to returns_within, and a false result fails
// the row as an operation that waited on a FIFO.
struct Home {
  fs::path path;
  fs::path owlery() const { return path / "owlery"; }
  fs::path perch() const { return owlery() / "a"; }
  fs::path victim() const { return path / "victim"; }  // a file outside the owlery
};

// One row: its name also becomes the test's name, and expected is compared whole with the string
// run returns, trailing spaces included.
struct Case {
  const char* name;
  // Lays out the home and names the FIFOs in it.
  std::function<std::vector<fs::path>(const Home&)> setup;
  // Runs the operation and describes what it answered and left behind.
  std::function<std::string(const Home&)> run;
  std::string expected;
};

// Found by googletest through argument-dependent lookup, so a failing row is printed by its name
// rather than as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// symlink_status does not follow links, so a link is reported as "link" whatever it points to;
// "none" covers a path that no longer exists, as after stop removes the perch.
std::string kind(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  if (fs::is_fifo(status)) return "fifo";
  if (fs::is_symlink(status)) return "link";
  if (fs::is_regular_file(status)) return "file";
  if (fs::is_directory(status)) return "dir";
  return "none";
}

// Online entries come first, then offline, each as "online:id/state " with a trailing space; an
// empty outcome gives "".
std::string listed(const nuv::ListOutcome& outcome) {
  std::string text;
  for (const auto& e : outcome.online) text += "online:" + e.id + "/" + e.state + " ";
  for (const auto& e : outcome.offline) text += "offline:" + e.id + "/" + e.state + " ";
  return text;
}

// Sends one message to perch a, then reports the outcome and how many messages a's spool holds
// pending, -1 when that count cannot be read; a queued message to an empty spool gives "queued
// pending=1".
std::string send_status(const Home& home) {
  const auto result = nuv::send_result("a", "t", "hi");
  if (!result) return "error: " + result.error();
  const auto pending = nuv::pending_count(fs::path("a"), home.owlery());
  const bool sent = result->status == nuv::SendStatus::Sent;
  return std::string(sent ? "sent" : "queued") + " pending=" + std::to_string(pending.value_or(-1));
}

// Stopped ids are joined with no separator, so stopping perch a alone gives "stopped:a".
std::string stopped(const std::expected<nuv::StopOutcome, std::string>& result) {
  if (!result) return "error: " + result.error();
  std::string text = "stopped:";
  for (const auto& id : result->stopped) text += id;
  return text;
}

// Each check appears as "name=detail " in the order the results come.
std::string findings(const std::vector<nuv::CheckResult>& results) {
  std::string text;
  for (const auto& r : results) text += r.name + "=" + r.detail + " ";
  return text;
}

// A ready perch whose info.json is a FIFO.
std::vector<fs::path> fifo_record(const Home& home) {
  write_file(home.perch() / "ready", "");
  make_fifo(home.perch() / "info.json");
  return {home.perch() / "info.json"};
}

// The padding spaces sit before the closing brace, so the record grows without any field changing;
// padding of kRecordSizeLimit puts it past the cap by the length of its fields.
std::string listener_record(std::uint32_t pid, std::size_t padding = 0) {
  return R"({"owl_id":"a","started":"s","mode":"m","pid":)" + std::to_string(pid) +
         R"(,"session_id":"s","state":"listener")" + std::string(padding, ' ') + "}";
}

const Case kCases[] = {
    {"list: info.json is a FIFO", fifo_record,
     [](const Home&) { return listed(nuv::list_result(false, false, false)); },
     "online:a/unknown "},
    {"send: info.json is a FIFO", fifo_record, send_status, "sent pending=1"},
    {"stop one: info.json is a FIFO", fifo_record,
     [](const Home& h) {
       // Even with an unreadable record, stop reports a stopped and the perch directory is gone
       // ("none").
       const std::string answer = stopped(nuv::stop_result("a", false));
       return answer + " " + kind(h.perch());
     },
     "stopped:a none"},
    {"stop all: info.json is a FIFO", fifo_record,
     [](const Home& h) {
       const std::string answer = stopped(nuv::stop_result(std::nullopt, true));
       return answer + " " + kind(h.perch());
     },
     "stopped:a none"},
    {"doctor: info.json is a FIFO", fifo_record,
     [](const Home&) { return findings(nuv::check_perches(false)); },
     "perch:a=stale (pid + parent_pid dead) "},
    {"doctor: a wrapper pid file is a FIFO",
     [](const Home& h) {
       fs::create_directories(h.path / "status");
       // The check still counts zero wrapper pid files here, and the FIFO must stay where it is.
       make_fifo(h.path / "status" / ".psyche-wrapper-x.pid");
       return std::vector<fs::path>{h.path / "status" / ".psyche-wrapper-x.pid"};
     },
     [](const Home& h) {
       const std::string answer = findings(nuv::check_wrappers(true));
       return answer + kind(h.path / "status" / ".psyche-wrapper-x.pid");
     },
     "pid files=0 wrapper pid files, all alive fifo"},
    {"send: .has-messages is a FIFO",
     [](const Home& h) {
       fs::create_directories(h.perch());
       make_fifo(h.perch() / ".has-messages");
       return std::vector<fs::path>{h.perch() / ".has-messages"};
     },
     [](const Home& h) {
       const std::string answer = send_status(h);
       return answer + " " + kind(h.perch() / ".has-messages");
     },
     "queued pending=1 fifo"},
    {"stop: poison is a FIFO",
     [](const Home& h) {
       // A readable listener record beside the FIFO; the expected "file" shows that stop leaves
       // info.json in place and the FIFO gone.
       write_file(h.perch() / "info.json", listener_record(0));
       make_fifo(h.perch() / "poison");
       return std::vector<fs::path>{h.perch() / "poison"};
     },
     [](const Home& h) {
       const std::string answer = stopped(nuv::stop_result("a", false));
       return answer + " " + kind(h.perch() / "poison") + " " + kind(h.perch() / "info.json");
     },
     "stopped:a none file"},
    {"stop: the session cache is a FIFO",
     [](const Home& h) {
       fs::create_directories(h.owlery());
       make_fifo(h.owlery() / ".session-cache");
       return std::vector<fs::path>{h.owlery() / ".session-cache"};
     },
     [](const Home& h) {
       const std::string answer = stopped(nuv::stop_result("a", false));
       return answer + " " + kind(h.owlery() / ".session-cache");
     },
     "stopped:a fifo"},
    {"send: .has-messages links to a file outside",
     [](const Home& h) {
       write_file(h.victim(), "precious");
       fs::create_directories(h.perch());
       // After the send, the victim must still read "precious": the send may queue but must not
       // write through the link.
       fs::create_symlink(h.victim(), h.perch() / ".has-messages");
       return std::vector<fs::path>{};
     },
     [](const Home& h) {
       const std::string answer = send_status(h);
       return answer + " " + nuv_test::read_file(h.victim()).value_or("<gone>");
     },
     "queued pending=1 precious"},
    {"stop: poison links to a file outside",
     [](const Home& h) {
       write_file(h.victim(), "precious");
       write_file(h.perch() / "info.json", listener_record(0));
       fs::create_symlink(h.victim(), h.perch() / "poison");
       return std::vector<fs::path>{};
     },
     [](const Home& h) {
       const std::string answer = stopped(nuv::stop_result("a", false));
       return answer + " " + nuv_test::read_file(h.victim()).value_or("<gone>");
     },
     "stopped:a precious"},
    // A store that is a link is refused, never written through: bob's message must not land
    // in carol's spool, nor a registry row in another home's registry.
    {"send: spool.db links to another perch's spool",
     [](const Home& h) {
       // Perch c's spool holds one message before the send. The row then expects c still to hold
       // exactly one, so nothing sent to a may arrive there.
       EXPECT_TRUE(nuv::enqueue(fs::path("c"), "x", "carol's", h.owlery()).has_value());
       fs::create_directories(h.perch());
       fs::create_symlink(h.owlery() / "c" / "spool.db", h.perch() / "spool.db");
       return std::vector<fs::path>{};
     },
     [](const Home& h) {
       const std::string answer = send_status(h);
       const auto pending = nuv::pending_count(fs::path("c"), h.owlery());
       // Any error from the send becomes "refused", so the expected text does not depend on the
       // error's wording.
       return (answer.starts_with("error: ") ? std::string("refused") : answer) +
              " c:" + std::to_string(pending.value_or(-1)) + " " + kind(h.perch() / "spool.db");
     },
     "refused c:1 link"},
    {"listen's registry entry: .registry links to another home's registry",
     [](const Home& h) {
       const fs::path other = h.path / "other-home";
       fs::create_directories(other);
       // Registering x creates the other home's .registry, which the link below points at, and
       // gives a row whose survival the run checks.
       EXPECT_TRUE(nuv::registry_register("x", "127.0.0.1:1", 1, "s", other).has_value());
       fs::create_directories(h.owlery());
       fs::create_symlink(other / ".registry", h.owlery() / ".registry");
       return std::vector<fs::path>{};
     },
     [](const Home& h) {
       const auto entered = nuv::registry_register("a", "127.0.0.1:2", 2, "s", h.owlery());
       const fs::path other = h.path / "other-home";
       return std::string(entered ? "entered" : "refused") +
              " a there:" + nuv::registry_lookup_address("a", other).value_or("none") +
              " x there:" + nuv::registry_lookup_address("x", other).value_or("none");
     },
     "refused a there:none x there:127.0.0.1:1"},
    // Over the size cap the record counts as unreadable: no pid, so the ready perch is online,
    // where the record's dead pid would have put it offline.
    {"list: info.json over the size cap",
     [](const Home& h) {
       write_file(h.perch() / "ready", "");
       // The record is the dead-pid listener record padded past the cap, so only its size makes it
       // unreadable.
       write_file(h.perch() / "info.json", listener_record(0, nuv::kRecordSizeLimit));
       return std::vector<fs::path>{};
     },
     [](const Home&) { return listed(nuv::list_result(false, false, false)); },
     "online:a/unknown "},
};

class HostileFiles : public testing::TestWithParam<Case> {};

TEST_P(HostileFiles, CommandsReturnAndWriteNothingThroughLinks) {
  const Case& c = GetParam();
  const nuv_test::TempHome temp;
  const Home home{temp.path()};
  // Setup runs outside returns_within. Only the operation itself is timed against the FIFOs setup
  // returned.
  const std::vector<fs::path> fifos = c.setup(home);
  std::string answer;
  ASSERT_TRUE(nuv_test::returns_within([&] { answer = c.run(home); }, fifos))
      << "the operation waited on a FIFO";
  EXPECT_EQ(answer, c.expected);
}

// Every character that is not a letter or digit becomes '_', so "list: info.json is a FIFO" is
// named list__info_json_is_a_FIFO.
INSTANTIATE_TEST_SUITE_P(Entries, HostileFiles, testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char ch : std::string(info.param.name)) {
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
});

}  // namespace
