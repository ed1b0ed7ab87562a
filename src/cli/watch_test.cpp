/*
 * Tests the pure helpers behind the watch view: splitting a typed send line into target and body,
 * the age and directory texts of the owls pane, and building its rows from list and reservation
 * outcomes. Each table case streams its input into the failure message, so a failing case names
 * itself.
 */
#include "cli/watch.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuv::cli {
namespace {

TEST(WatchSendLine, SplitsTargetFromBody) {
  struct Case {
    std::string line;
    std::optional<std::string> target, body;
  };
  // "@ hi" yields nothing: the @ is dropped, the next character is a blank, so the target is
  // empty. In "bob: are you done?" the trailing colon is cut from "bob:".
  const std::vector<Case> cases = {
      {"bob hello there", "bob", "hello there"},
      {"  @bob   hi  ", "bob", "hi"},
      {"bob: are you done?", "bob", "are you done?"},
      {"bob\tgrüße", "bob", "grüße"},
      {"bob", std::nullopt, std::nullopt},
      {"bob    ", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"@ hi", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_send_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.target.has_value()) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, *c.target) << c.line;
    EXPECT_EQ(parsed->body, *c.body) << c.line;
  }
}

TEST(WatchOwlsPane, AgeAndDirectoryForPeople) {
  struct AgeCase {
    std::int64_t seconds;
    const char* shown;
  };
  // Each unit is the whole part of a division: 3599 / 60 gives 59m, and 86400 * 3 + 5 gives 3d.
  // The value -5 is clamped to 0s.
  for (const AgeCase& c : std::vector<AgeCase>{{-5, "0s"},
                                               {0, "0s"},
                                               {59, "59s"},
                                               {60, "1m"},
                                               {3599, "59m"},
                                               {7200, "2h"},
                                               {86400 * 3 + 5, "3d"}}) {
    EXPECT_EQ(age_text(c.seconds), c.shown) << c.seconds;
  }
  EXPECT_EQ(short_path("/home/me/proj", 40), "/home/me/proj");
  // The 39-byte path keeps its last 15 bytes, "cts/nuv/src/owl", which are then cut at the first
  // slash.
  EXPECT_EQ(short_path("/home/someone/work/projects/nuv/src/owl", 16), "\xE2\x80\xA6/nuv/src/owl");
  // Never cut inside a character.
  const std::string cut = short_path("/home/äääääääää", 6);
  // The 24-byte path leaves its last 5 bytes, which start on the second byte of an ä. That byte is
  // skipped, so the ellipsis is followed by two whole ä.
  EXPECT_TRUE(cut.starts_with("\xE2\x80\xA6")) << cut;
  EXPECT_NE(static_cast<unsigned char>(cut[3]) & 0xC0, 0x80) << cut;
  // one_line escapes the newline, so the row stays on one line.
  EXPECT_EQ(short_path("/tmp/a\nb", 40), "/tmp/a\\x0ab");
}

TEST(WatchOwlsPane, RowsCountHoldingsAndKeepOnlineFirst) {
  ListOutcome owls;
  owls.online.push_back({.id = "bob",
                         .pending = 2,
                         .state = "live",
                         .online = true,
                         .is_live = true,
                         .cwd = "/w/bob",
                         .started = 1000});
  owls.offline.push_back({.id = "ann",
                          .pending = 0,
                          .state = "listener",
                          .online = false,
                          .is_live = false,
                          .cwd = std::nullopt,
                          .started = std::nullopt});
  ReservationsOutcome held;
  for (const char* holder : {"bob", "bob", "carol"}) {
    HeldReservation reservation;
    reservation.path = std::string("/w/") + holder;
    reservation.holder = holder;
    held.reservations.push_back(reservation);
  }
  HeldClaim claim;
  claim.key = "task-1";
  claim.holder = "bob";
  held.claims.push_back(claim);
  // Now is 125 seconds after bob started, and 125 / 60 gives 2m. Bob's two reservations plus one
  // claim give 3. Carol holds one but has no row.
  const auto rows = owl_rows(owls, held, 1000 + 125);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "bob");
  EXPECT_EQ(rows[0].held, 3u);
  EXPECT_EQ(rows[0].pending, 2u);
  EXPECT_EQ(rows[0].age, "2m");
  EXPECT_EQ(rows[0].cwd, "/w/bob");
  EXPECT_TRUE(rows[0].online);
  EXPECT_EQ(rows[1].id, "ann");
  EXPECT_EQ(rows[1].held, 0u);
  EXPECT_EQ(rows[1].age, "");
  EXPECT_EQ(rows[1].cwd, "");
  EXPECT_FALSE(rows[1].online);
}

}  // namespace
}  // namespace nuv::cli
