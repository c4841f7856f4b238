#include "logging.hpp"

#include "environment_table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Counts how often it is formatted, to show that filtered events cost nothing.
struct Counted {
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<fmt::string_view> {
  auto format(const Counted& counted, fmt::format_context& ctx) const {
    ++*counted.formatted;
    return fmt::formatter<fmt::string_view>::format("counted", ctx);
  }
};

namespace kelo_orv {
namespace {

using testing::environment_of;

TEST(Logging, EventsBelowTheFilterAreDroppedBeforeFormatting) {
  std::vector<std::string> lines;
  auto logger = make_logger("kelo_orv", *parse_log_filter("kelo_orv=warn"), false,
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
  EXPECT_TRUE(lines[0].ends_with("  WARN kelo_orv: counted\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ERROR kelo_orv: and counted\n")) << lines[1];
}

TEST(Logging, ColourIsOffOnlyForANonEmptyNoColor) {
  EXPECT_TRUE(colour_enabled(environment_of({})));
  EXPECT_TRUE(colour_enabled(environment_of({{"NO_COLOR", ""}})));
  EXPECT_FALSE(colour_enabled(environment_of({{"NO_COLOR", "1"}})));
  EXPECT_FALSE(colour_enabled(environment_of({{"NO_COLOR", "0"}})));
}

TEST(LoggingDeathTest, InstallingTwiceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto environment = environment_of({{"KELO_LOG", "off"}});
  EXPECT_EXIT(
      {
        init_logging(environment);
        init_logging(environment);
      },
      ::testing::ExitedWithCode(1), "^Unable to install global subscriber\n$");
}

}  // namespace
}  // namespace kelo_orv
