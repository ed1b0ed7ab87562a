#include "common/info.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "tests/support/assert.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

// The six required members of a minimal record, as the start of an object.
constexpr std::string_view kBase =
    R"({"owl_id":"a","started":"x","mode":"m","session_id":"s","state":"live")";

std::string record_with(std::string_view members) {
  return std::string(kBase) + std::string(members) + "}";
}

struct ParseCase {
  const char* name;
  std::string text;
  bool parses;
  std::optional<std::uint32_t> pid;         // read_info_pid when it parses
  std::optional<std::uint32_t> parent_pid;  // read_info_parent_pid when it parses
  const char* error_part;                   // a part of the message when it fails
};

std::ostream& operator<<(std::ostream& out, const ParseCase& c) { return out << c.name; }

const ParseCase kParseCases[] = {
    {"minimal", record_with(R"(,"pid":1234)"), true, 1234, std::nullopt, ""},
    {"parent_pid", record_with(R"(,"pid":1234,"parent_pid":99)"), true, 1234, 99, ""},
    {"parent_pid_null", record_with(R"(,"pid":1234,"parent_pid":null)"), true, 1234,
     std::nullopt, ""},
    {"string_pid", record_with(R"(,"pid":"1234")"), true, std::nullopt, std::nullopt, ""},
    {"pid_zero", record_with(R"(,"pid":0)"), true, 0, std::nullopt, ""},
    {"pid_max", record_with(R"(,"pid":4294967295)"), true, 4294967295u, std::nullopt, ""},
    {"pid_negative", record_with(R"(,"pid":-1)"), false, {}, {},
     "data did not match any variant of untagged enum PidValue"},
    {"pid_negative_zero", record_with(R"(,"pid":-0)"), false, {}, {},
     "data did not match any variant of untagged enum PidValue"},
    {"pid_too_large", record_with(R"(,"pid":4294967296)"), false, {}, {},
     "data did not match any variant of untagged enum PidValue"},
    {"pid_beyond_64_bits", record_with(R"(,"pid":18446744073709551616)"), false, {}, {},
     "data did not match any variant of untagged enum PidValue"},
    {"pid_fraction", record_with(R"(,"pid":12.5)"), false, {}, {},
     "data did not match any variant of untagged enum PidValue"},
    {"pid_exponent", record_with(R"(,"pid":1e3)"), false, {}, {},
     "data did not match any variant of untagged enum PidValue"},
    {"pid_true", record_with(R"(,"pid":true)"), false, {}, {},
     "data did not match any variant of untagged enum PidValue"},
    {"pid_null", record_with(R"(,"pid":null)"), false, {}, {},
     "data did not match any variant of untagged enum PidValue"},
    {"pid_array", record_with(R"(,"pid":[1])"), false, {}, {},
     "data did not match any variant of untagged enum PidValue"},
    {"pid_object", record_with(R"(,"pid":{"n":1})"), false, {}, {},
     "data did not match any variant of untagged enum PidValue"},
    {"pid_missing", record_with(""), false, {}, {}, "missing field `pid`"},
    {"session_id_missing",
     R"({"owl_id":"a","started":"x","mode":"m","pid":1234,"state":"live"})", false, {}, {},
     "missing field `session_id`"},
    {"state_missing", R"({"owl_id":"a","started":"x","mode":"m","pid":1,"session_id":"s"})",
     false, {}, {}, "missing field `state`"},
    {"owl_id_null", R"({"owl_id":null,"started":"x","mode":"m","pid":1,"session_id":"s",)"
                    R"("state":"live"})",
     false, {}, {}, "invalid type"},
    {"mode_number", R"({"owl_id":"a","started":"x","mode":5,"pid":1,"session_id":"s",)"
                    R"("state":"live"})",
     false, {}, {}, "invalid type"},
    {"state_unknown", R"({"owl_id":"a","started":"x","mode":"m","pid":1,"session_id":"s",)"
                      R"("state":"sleeping"})",
     false, {}, {},
     "unknown variant `sleeping`, expected one of `listener`, `capsule`, `live`, `psyche`, "
     "`spine`, `touch`, `working`"},
    {"state_capitalised", R"({"owl_id":"a","started":"x","mode":"m","pid":1,"session_id":"s",)"
                          R"("state":"Live"})",
     false, {}, {}, "unknown variant `Live`"},
    {"state_object", R"({"owl_id":"a","started":"x","mode":"m","pid":7,"session_id":"s",)"
                     R"("state":{"live":null}})",
     true, 7, std::nullopt, ""},
    {"state_object_value", R"({"owl_id":"a","started":"x","mode":"m","pid":7,"session_id":"s",)"
                           R"("state":{"live":1}})",
     false, {}, {}, "invalid type"},
    {"state_object_two", R"({"owl_id":"a","started":"x","mode":"m","pid":7,"session_id":"s",)"
                         R"("state":{"live":null,"touch":null}})",
     false, {}, {}, ""},
    {"state_object_empty", R"({"owl_id":"a","started":"x","mode":"m","pid":7,"session_id":"s",)"
                           R"("state":{}})",
     false, {}, {}, ""},
    {"state_object_unknown", R"({"owl_id":"a","started":"x","mode":"m","pid":7,)"
                             R"("session_id":"s","state":{"nap":null}})",
     false, {}, {}, "unknown variant `nap`"},
    {"state_null", R"({"owl_id":"a","started":"x","mode":"m","pid":7,"session_id":"s",)"
                   R"("state":null})",
     false, {}, {}, "invalid type"},
    {"duplicate_pid", record_with(R"(,"pid":1,"pid":2)"), false, {}, {},
     "duplicate field `pid`"},
    {"duplicate_optional", record_with(R"(,"pid":1,"cwd":null,"cwd":"/")"), false, {}, {},
     "duplicate field `cwd`"},
    {"duplicate_unknown", record_with(R"(,"pid":1,"host":1,"host":2)"), true, 1, std::nullopt,
     ""},
    {"extra_members", record_with(R"(,"pid":1,"host":{"a":[1,{"pid":-1}]},"n":-2.5,"z":null)"),
     true, 1, std::nullopt, ""},
    {"optional_texts", record_with(R"(,"pid":3,"parent_id":"p","agent_id":null,"cwd":"/w")"),
     true, 3, std::nullopt, ""},
    {"optional_text_number", record_with(R"(,"pid":3,"cwd":5)"), false, {}, {},
     "invalid type"},
    {"parent_pid_string", record_with(R"(,"pid":3,"parent_pid":"99")"), false, {}, {},
     "invalid type"},
    {"parent_pid_negative", record_with(R"(,"pid":3,"parent_pid":-1)"), false, {}, {},
     "invalid type"},
    {"surrounding_white_space", " \t\r\n" + record_with(R"(,"pid":5)") + " \t\r\n", true, 5,
     std::nullopt, ""},
    {"trailing_text", record_with(R"(,"pid":5)") + " x", false, {}, {}, ""},
    {"trailing_value", record_with(R"(,"pid":5)") + "{}", false, {}, {}, ""},
    {"trailing_nul", record_with(R"(,"pid":5)") + std::string(1, '\0'), false, {}, {}, ""},
    {"nul_inside_string",
     std::string(R"({"owl_id":"a)") + std::string(1, '\0') +
         R"(b","started":"x","mode":"m","pid":5,"session_id":"s","state":"live"})",
     false, {}, {}, ""},
    {"byte_order_mark", "\xEF\xBB\xBF" + record_with(R"(,"pid":5)"), false, {}, {}, ""},
    {"empty", "", false, {}, {}, ""},
    {"not_an_object", "1234", false, {}, {}, "invalid type"},
    {"array_form", R"(["a","x","m",42,"s","working",7,null,"g","/"])", true, 42, 7, ""},
    {"array_form_state_object", R"(["a","x","m",42,"s",{"spine":null},null,null,null,null])",
     true, 42, std::nullopt, ""},
    {"array_form_short", R"(["a","x","m",42,"s","live"])", false, {}, {}, "invalid length 6"},
    {"array_form_long", R"(["a","x","m",42,"s","live",null,null,null,null,1])", false, {}, {},
     ""},
    {"array_form_bad_pid", R"(["a","x","m",-42,"s","live",null,null,null,null])", false, {}, {},
     "data did not match any variant of untagged enum PidValue"},
};

class ParseInfo : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseInfo, ParsesOrFailsAsExpected) {
  const ParseCase& c = GetParam();
  const auto record = parse_info_json(c.text);
  ASSERT_EQ(record.has_value(), c.parses) << (record ? "parsed" : record.error());
  if (!c.parses) {
    EXPECT_NE(record.error().find(c.error_part), std::string::npos) << record.error();
    return;
  }
  const auto* pid = std::get_if<std::uint32_t>(&record->pid);
  EXPECT_EQ(pid ? std::optional<std::uint32_t>(*pid) : std::nullopt, c.pid);
  EXPECT_EQ(record->parent_pid, c.parent_pid);
}

// The readers must agree with the parser on every case: a numeric pid or nothing.
TEST_P(ParseInfo, ReadersGiveThePidsOrNothing) {
  const ParseCase& c = GetParam();
  nuv_test::TempHome home;
  std::ofstream(home.path() / "info.json", std::ios::binary) << c.text;
  EXPECT_EQ(read_info_pid(home.path()), c.parses ? c.pid : std::nullopt);
  EXPECT_EQ(read_info_parent_pid(home.path()), c.parses ? c.parent_pid : std::nullopt);
  EXPECT_EQ(read_info(home.path()).has_value(), c.parses);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseInfo, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ParseInfo, KeepsEveryMemberAsRead) {
  const auto record = parse_info_json(
      R"({"cwd":"/w","agent_id":"g","parent_id":"p","parent_pid":9,"state":"psyche",)"
      R"("session_id":"s\u00e9","pid":"abc","mode":"m","started":"2024","owl_id":"o"})");
  ASSERT_OK(record);
  EXPECT_EQ(record->owl_id, "o");
  EXPECT_EQ(record->started, "2024");
  EXPECT_EQ(record->mode, "m");
  EXPECT_EQ(std::get<std::string>(record->pid), "abc");
  EXPECT_EQ(record->session_id, "s\xC3\xA9");
  EXPECT_EQ(record->state, OwlState::Psyche);
  EXPECT_EQ(record->parent_pid, 9u);
  EXPECT_EQ(record->parent_id, "p");
  EXPECT_EQ(record->agent_id, "g");
  EXPECT_EQ(record->cwd, "/w");
}

TEST(ParseInfo, EveryStateNameRoundTrips) {
  const struct {
    OwlState state;
    const char* name;
  } states[] = {{OwlState::Listener, "listener"}, {OwlState::Capsule, "capsule"},
                {OwlState::Live, "live"},         {OwlState::Psyche, "psyche"},
                {OwlState::Spine, "spine"},       {OwlState::Touch, "touch"},
                {OwlState::Working, "working"}};
  for (const auto& s : states) {
    EXPECT_EQ(state_name(s.state), s.name);
    std::string quoted = "\"";
    quoted.append(s.name).append("\"");
    std::string object = "{";
    object.append(quoted).append(":null}");
    for (const std::string* form : {&quoted, &object}) {
      std::string text = R"({"owl_id":"a","started":"x","mode":"m","pid":1,"session_id":"s",)";
      text.append(R"("state":)").append(*form).append("}");
      const auto record = parse_info_json(text);
      ASSERT_OK(record);
      EXPECT_EQ(record->state, s.state) << text;
    }
  }
}

TEST(ReadInfo, MissingFileGivesNothingAndCreatesNothing) {
  nuv_test::TempHome home;
  const auto perch = home.path() / "perch";
  EXPECT_EQ(read_info_pid(perch), std::nullopt);
  EXPECT_EQ(read_info_parent_pid(perch), std::nullopt);
  EXPECT_FALSE(read_info(home.path()).has_value());
  EXPECT_FALSE(std::filesystem::exists(perch));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "info.json"));
}

TEST(ReadInfo, InvalidUtf8GivesNothing) {
  nuv_test::TempHome home;
  std::ofstream(home.path() / "info.json", std::ios::binary)
      << R"({"owl_id":"a)" << "\xFF" << R"(","started":"x","mode":"m","pid":1,)"
      << R"("session_id":"s","state":"live"})";
  EXPECT_EQ(read_info_pid(home.path()), std::nullopt);
}

TEST(ReadInfo, DirectoryNamedInfoJsonGivesNothing) {
  nuv_test::TempHome home;
  std::filesystem::create_directory(home.path() / "info.json");
  EXPECT_EQ(read_info_pid(home.path()), std::nullopt);
  EXPECT_EQ(read_info_parent_pid(home.path()), std::nullopt);
}

// What write_info writes, the reader reads back member for member, and it replaces a record
// (even a malformed one) whole, leaving no temporary file behind.
TEST(WriteInfo, RoundTripsAndReplacesWhole) {
  nuv_test::TempHome home;
  const auto dir = home.path() / "perch";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "info.json") << "{ not json";
  InfoJson info{"al\"ice\t",
                "2026-12-16T08:00:00Z",
                "cli",
                std::uint32_t{4242},
                "s-1",
                OwlState::Working,
                17u,
                std::nullopt,
                std::string("agent"),
                std::string("/w d")};
  ASSERT_OK(write_info(dir, info));
  const auto back = read_info(dir);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(info_json_text(*back), info_json_text(info));
  EXPECT_EQ(back->owl_id, info.owl_id);
  EXPECT_EQ(std::get<std::uint32_t>(back->pid), 4242u);
  EXPECT_EQ(back->parent_pid, 17u);
  EXPECT_EQ(back->state, OwlState::Working);
  EXPECT_EQ(back->parent_id, std::nullopt);
  EXPECT_EQ(back->agent_id, "agent");
  EXPECT_EQ(info_json_text(info),
            R"({"owl_id":"al\"ice\t","started":"2026-12-16T08:00:00Z","mode":"cli","pid":4242,)"
            R"("session_id":"s-1","state":"working","parent_pid":17,"parent_id":null,)"
            R"("agent_id":"agent","cwd":"/w d"})");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteInfo, MissingDirectoryIsAnError) {
  nuv_test::TempHome home;
  InfoJson info{"a", "t", "cli", std::string("x"), "", OwlState::Live, {}, {}, {}, {}};
  EXPECT_FALSE(write_info(home.path() / "absent", info));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "absent"));
}

TEST(StateNames, EveryNameMapsBack) {
  for (const auto state : {OwlState::Listener, OwlState::Capsule, OwlState::Live, OwlState::Psyche,
                           OwlState::Spine, OwlState::Touch, OwlState::Working}) {
    EXPECT_EQ(state_from_name(state_name(state)), state);
  }
  EXPECT_EQ(state_from_name("Live"), std::nullopt);
}

}  // namespace
TEST(StartedSeconds, ReadsRfc3339AndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-16T08:50:12Z", 1797411012},
      {"2026-12-16t08:50:12z", 1797411012},
      {"2026-12-16 08:50:12Z", 1797411012},
      {"2026-12-16T08:50:12.75Z", 1797411012},
      {"2026-12-16T10:50:12+02:00", 1797411012},
      {"2026-12-16T03:20:12-05:30", 1797411012},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"2026-12-16T08:50:12", std::nullopt},
      {"2026-12-16T08:50:12Zjunk", std::nullopt},
      {"2026-02-30T08:50:12Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T08:50:12.Z", std::nullopt},
      {"2026-12-16T08:50:12+2:00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(started_seconds(c.text), c.seconds) << c.text;
}

}  // namespace nuv
