/*
 * Pins down the exact bytes of both line forms. Tables of events are compared with whole expected
 * lines, so a changed blank, digit or newline fails a test. The times are fixed values, which
 * keeps the results independent of the clock and, as the output is in UTC, of the local time zone.
 */
#include <kelo_log/line.hpp>

#include <gtest/gtest.h>

#include <set>

namespace kelo_log {
namespace {

using spdlog::level::level_enum;

// 2026-03-01T09:15:02.123456Z, with nanoseconds that must be cut, not rounded.
constexpr timespec sample_time{1772356502, 123456789};

TEST(LogLine, PlainLayout) {
  struct Case {
    std::optional<timespec> time;
    level_enum level;
    std::string_view message;
    std::string line;
  };
  // INFO and WARN carry a leading blank, so the target starts in the same column at each level.
  // Critical prints as ERROR, and an empty message still leaves the blank after the colon.
  const Case cases[] = {
      {sample_time, level_enum::info, "kelo_orv v0.5.0",
       "2026-03-01T09:15:02.123456Z  INFO kelo_orv: kelo_orv v0.5.0\n"},
      {sample_time, level_enum::trace, "t", "2026-03-01T09:15:02.123456Z TRACE kelo_orv: t\n"},
      {sample_time, level_enum::debug, "d", "2026-03-01T09:15:02.123456Z DEBUG kelo_orv: d\n"},
      {sample_time, level_enum::warn, "w", "2026-03-01T09:15:02.123456Z  WARN kelo_orv: w\n"},
      {sample_time, level_enum::err, "e", "2026-03-01T09:15:02.123456Z ERROR kelo_orv: e\n"},
      {sample_time, level_enum::critical, "c", "2026-03-01T09:15:02.123456Z ERROR kelo_orv: c\n"},
      {timespec{0, 0}, level_enum::info, "epoch",
       "1970-01-01T00:00:00.000000Z  INFO kelo_orv: epoch\n"},
      {timespec{1772356502, 999}, level_enum::info, "small fraction",
       "2026-03-01T09:15:02.000000Z  INFO kelo_orv: small fraction\n"},
      {std::nullopt, level_enum::info, "no clock", "<unknown time>  INFO kelo_orv: no clock\n"},
      {sample_time, level_enum::info, "", "2026-03-01T09:15:02.123456Z  INFO kelo_orv: \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_line({c.time, c.level, "kelo_orv", c.message}, false), c.line) << c.message;
  }
}

TEST(LogLine, ColourDimsTimeAndTargetAndPaintsEachLevelDifferently) {
  const std::string line =
      format_line({sample_time, level_enum::info, "kelo_orv", "kelo_orv stopped"}, true);
  // The level's paint also covers the padding blank of " INFO", while the blanks between the parts
  // stay outside the escapes.
  EXPECT_EQ(line,
            "\x1b[2m2026-03-01T09:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mkelo_orv:\x1b[0m kelo_orv stopped\n");

  // Equal paints would collapse into one entry of the set, so five entries mean five different
  // colours. Critical is left out because it shares the style of err.
  std::set<std::string> level_paints;
  for (level_enum level : {level_enum::trace, level_enum::debug, level_enum::info, level_enum::warn,
                           level_enum::err}) {
    const std::string painted = format_line({sample_time, level, "t", "m"}, true);
    // The first reset followed by a blank ends the time, and that marker is 5 characters long, so
    // `start` lands on the level's own escape. Cutting before the next 'm' leaves "\x1b[35" for
    // trace; the level name must stay out, or the entries would differ even with equal colours.
    const std::size_t start = painted.find("\x1b[0m ") + 5;
    level_paints.insert(painted.substr(start, painted.find('m', start) - start));
  }
  EXPECT_EQ(level_paints.size(), 5u);
}

// The journal reads the priority off the prefix and stamps the time itself;
// anything else in the line (time, target, colour) would show as text.
TEST(LogLine, JournalForm) {
  struct Case {
    level_enum level;
    std::string_view message;
    std::string line;
  };
  // Trace and debug share priority 7, while critical gets 2 here although the plain form shows it
  // as ERROR.
  const Case cases[] = {
      {level_enum::trace, "t", "<7>t\n"},
      {level_enum::debug, "d", "<7>d\n"},
      {level_enum::info, "kelo_proc_dev listening on /s", "<6>kelo_proc_dev listening on /s\n"},
      {level_enum::warn, "w", "<4>w\n"},
      {level_enum::err, "e", "<3>e\n"},
      {level_enum::critical, "c", "<2>c\n"},
      {level_enum::info, "", "<6>\n"},
      // A message that itself starts like a prefix keeps it: only the first is read.
      {level_enum::warn, "<1>not an alert", "<4><1>not an alert\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_journal_line({sample_time, c.level, "kelo_proc_dev", c.message}), c.line)
        << c.message;
    EXPECT_EQ(format_journal_line({std::nullopt, c.level, "other", c.message}), c.line)
        << "the time and the target play no part";
  }
}

}  // namespace
}  // namespace kelo_log
