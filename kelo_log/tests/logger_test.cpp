/*
 * Drives both kinds of logger with a writer that collects lines in a vector, so the level filter,
 * the message hook and the layout can be checked without a real stream.
 */
#include <kelo_log/logger.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Counts how often it is formatted, to show that filtered events cost nothing.
struct Counted {
  // Points at a counter in the test, because the formatter sees the value only as const.
  int* formatted;
};

}  // namespace

// A specialisation must be declared in a namespace that encloses fmt, so it stands outside
// kelo_log. Parsing of the format spec is inherited from the string formatter.
template <>
struct fmt::formatter<Counted> : fmt::formatter<fmt::string_view> {
  auto format(const Counted& counted, fmt::format_context& ctx) const {
    ++*counted.formatted;
    return fmt::formatter<fmt::string_view>::format("counted", ctx);
  }
};

namespace kelo_log {
namespace {

TEST(Logger, EventsBelowTheLevelAreDroppedBeforeFormatting) {
  std::vector<std::string> lines;
  auto logger = make_logger("kelo_orv", spdlog::level::warn, false,
                            [&](std::string_view line) { lines.emplace_back(line); });
  int formatted = 0;
  logger->info("{}", Counted{&formatted});
  logger->debug("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(lines.empty());

  logger->warn("{}", Counted{&formatted});
  logger->error("{} {}", "and", Counted{&formatted});
  EXPECT_EQ(formatted, 2);
  ASSERT_EQ(lines.size(), 2u);
  // Only the end is compared, since the line starts with the current time.
  EXPECT_TRUE(lines[0].ends_with("  WARN kelo_orv: counted\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ERROR kelo_orv: and counted\n")) << lines[1];
}

TEST(Logger, JournalLinesAreWholeAndShownLikeTheOthers) {
  std::vector<std::string> lines;
  // The hook gets the message with its arguments already filled in, and its brackets land after
  // the priority prefix.
  auto logger = make_journal_logger(
      "kelo_proc_dev", spdlog::level::info,
      [&](std::string_view line) { lines.emplace_back(line); },
      [](std::string_view message) { return fmt::format("[{}]", message); });
  logger->debug("dropped");
  logger->warn("took {} of {}", 1, 2);
  EXPECT_EQ(lines, std::vector<std::string>{"<4>[took 1 of 2]\n"});
}

TEST(Logger, ColourIsOffOnlyForANonEmptyNoColor) {
  EXPECT_TRUE(colour_enabled(std::nullopt));
  EXPECT_TRUE(colour_enabled(""));
  EXPECT_FALSE(colour_enabled("1"));
  EXPECT_FALSE(colour_enabled("0"));
}

}  // namespace
}  // namespace kelo_log
