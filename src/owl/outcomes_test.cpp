/*
 * Checks the exact compact JSON text each to_json overload writes, as one parameterised test. Each
 * JsonCase pairs a lambda that builds and writes records with the text expected. WritesExactText
 * compares the two, and the instantiation names every test after its case. The cases cover each
 * status wire name, absent and present optionals, empty arrays, string escaping, the largest
 * counts and the replacement of invalid UTF-8.
 */
#include "owl/outcomes.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace nuv {
namespace {

// `write` defers building the records until the test body runs, so a case can concatenate several
// outputs.
struct JsonCase {
  const char* name;
  std::function<std::string()> write;
  std::string expected;
};

// Found by googletest through argument-dependent lookup, so a failure prints the case name instead
// of the struct's bytes.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class OutcomeJson : public testing::TestWithParam<JsonCase> {};

TEST_P(OutcomeJson, WritesExactText) { EXPECT_EQ(GetParam().write(), GetParam().expected); }

// Each name becomes a test name, so names must be unique and use only letters, digits and
// underscores.
const JsonCase kCases[] = {
    {"send",
     [] {
       return to_json(SendOutcome{"test", SendStatus::NoPerch, false});
     },
     R"({"target":"test","status":"no_perch","queued":false})"},
    {"send_queued",
     [] {
       return to_json(SendOutcome{"b", SendStatus::Queued, true});
     },
     R"({"target":"b","status":"queued","queued":true})"},
    {"send_sent_and_empty",
     [] {
       // Two records are written back to back so one case checks both the "sent" and
       // "empty_message" wire names; the adjacent literals below join into one expected string.
       return to_json(SendOutcome{"a", SendStatus::Sent, false}) +
              to_json(SendOutcome{"a", SendStatus::EmptyMessage, false});
     },
     R"({"target":"a","status":"sent","queued":false})"
     R"({"target":"a","status":"empty_message","queued":false})"},
    {"send_unconfirmed",
     [] {
       return to_json(SendOutcome{"a", SendStatus::Unconfirmed, false});
     },
     R"({"target":"a","status":"unconfirmed","queued":false})"},
    {"ring_unconfirmed",
     [] {
       return to_json(RingOutcome{"a", RingStatus::Unconfirmed, std::nullopt});
     },
     R"({"target":"a","status":"unconfirmed","reply":null})"},
    {"ring",
     [] {
       return to_json(RingOutcome{"target", RingStatus::Queued, std::nullopt});
     },
     R"({"target":"target","status":"queued","reply":null})"},
    {"ring_reply",
     [] {
       return to_json(RingOutcome{"t", RingStatus::SentAndReplied, "pong"});
     },
     R"({"target":"t","status":"sent_and_replied","reply":"pong"})"},
    {"whoami",
     [] {
       return to_json(WhoamiOutcome{"test-agent", true});
     },
     R"({"owl_id":"test-agent","is_live":true})"},
    {"list",
     [] {
       return to_json(
           ListOutcome{{ListEntry{"agent1", 3, "listener", true, false, std::nullopt}}, {}});
     },
     R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],"offline":[]})"},
    {"list_empty", [] { return to_json(ListOutcome{}); }, R"({"online":[],"offline":[]})"},
    {"stop",
     [] {
       return to_json(StopOutcome{{"agent1"}, StopMode::Single});
     },
     R"({"stopped":["agent1"],"mode":"single"})"},
    {"stop_all_empty",
     [] {
       return to_json(StopOutcome{{}, StopMode::All});
     },
     R"({"stopped":[],"mode":"all"})"},
    {"doctor",
     [] {
       return to_json(DoctorOutcome{{DoctorCheck{"test-check", "pass", "all good"}}, 1, 0, 0});
     },
     R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],"pass_count":1,"warn_count":0,"fail_count":0})"},
    {"escapes_quote_backslash_tab",
     [] {
       // Quote and backslash get a backslash before them, and tab becomes \t.
       return to_json(WhoamiOutcome{"a\"b\\c\td", false});
     },
     R"({"owl_id":"a\"b\\c\td","is_live":false})"},
    {"short_escapes",
     [] {
       return to_json(WhoamiOutcome{"\b\f\n\r", false});
     },
     R"({"owl_id":"\b\f\n\r","is_live":false})"},
    {"other_controls_lower_hex",
     [] {
       return to_json(WhoamiOutcome{std::string("\x01\x1f\x0b", 3) + std::string(1, '\0'), false});
     },
     R"({"owl_id":"\u0001\u001f\u000b\u0000","is_live":false})"},
    {"slash_del_and_non_ascii_unchanged",
     [] {
       // Slash, DEL and valid multi-byte UTF-8 pass through unescaped. The expected text is an
       // ordinary literal because a raw literal would not read the \x escapes.
       return to_json(WhoamiOutcome{"a/b\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\xA6\x89", false});
     },
     "{\"owl_id\":\"a/b\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\xA6\x89\",\"is_live\":false}"},
    {"largest_counts",
     [] {
       // Uses the largest uint64 (pending) and uint32 (pass_count), which must print as exact
       // integers.
       return to_json(ListOutcome{
                  {},
                  {ListEntry{"x", 18446744073709551615ULL, "live", false, true, std::nullopt}}}) +
              to_json(DoctorOutcome{{}, 4294967295U, 0, 0});
     },
     R"({"online":[],"offline":[{"id":"x","pending":18446744073709551615,"state":"live","online":false,"is_live":true}]})"
     R"({"checks":[],"pass_count":4294967295,"warn_count":0,"fail_count":0})"},
    {"invalid_utf8_replaced",
     [] {
       // The literal is split so that 'b' is not read as part of the \xFF escape. The lone 0xFF
       // and the truncated 0xC3 at the end each become U+FFFD (EF BF BD).
       return to_json(
           SendOutcome{"a\xFF"
                       "b\xC3",
                       SendStatus::NoPerch, false});
     },
     "{\"target\":\"a\xEF\xBF\xBD"
     "b\xEF\xBF\xBD\",\"status\":\"no_perch\",\"queued\":false}"},
    {"inbox_empty",
     [] {
       return to_json(InboxOutcome{"alice", {}});
     },
     R"({"owl_id":"alice","messages":[]})"},
    {"inbox_two",
     [] {
       // A negative created_at (-1) is written signed, and the body's newline and 0x01 are escaped
       // inside the nested array.
       return to_json(InboxOutcome{
           "alice", {{7, "bob", "hi", 1765870000}, {8, "c\"d", "line\nnext\x01", -1}}});
     },
     R"({"owl_id":"alice","messages":[{"id":7,"from":"bob","body":"hi","created_at":1765870000},)"
     R"({"id":8,"from":"c\"d","body":"line\nnext\u0001","created_at":-1}]})"},
    {"message_alone",
     [] {
       return to_json(SpoolMessage{1, "x", "\xff", 2});
     },
     "{\"id\":1,\"from\":\"x\",\"body\":\"\xef\xbf\xbd\",\"created_at\":2}"},
};

// Names each instance after its case's `name` field.
INSTANTIATE_TEST_SUITE_P(AllRecords, OutcomeJson, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuv
