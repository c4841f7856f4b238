/*
 * Covers the log filter from its text to the level that one target gets. The first table checks
 * how parse_log_filter splits text into directives, the second how level_for chooses among them,
 * and the third how log_filter_from handles an unset or unusable value. A text that fails to parse
 * yields no filter, which differs from a parsed filter with no directives.
 */
#include "log_filter.hpp"

#include <gtest/gtest.h>

namespace kelo_orv {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, ParsesDirectivesAndRefusesAnyBadPiece) {
  struct Case {
    std::string_view filter_text;
    std::optional<std::vector<LogDirective>> directives;
  };
  // Directives keep their written order, and empty pieces between commas are skipped. A piece
  // without "=" is read as a level, so "info,kelo_orv" is refused because kelo_orv is no level.
  const Case cases[] = {
      {"info", {{{"", level_enum::info}}}},
      {"DEBUG", {{{"", level_enum::debug}}}},
      {"kelo_orv=warn", {{{"kelo_orv", level_enum::warn}}}},
      {"warn,kelo_orv=trace", {{{"", level_enum::warn}, {"kelo_orv", level_enum::trace}}}},
      {"a::b=error, off", {{{"a::b", level_enum::err}, {"", level_enum::off}}}},
      {",,info,,", {{{"", level_enum::info}}}},
      {"", std::vector<LogDirective>{}},
      {",", std::vector<LogDirective>{}},
      {"loud", std::nullopt},
      {"warn,kelo_orv=loud", std::nullopt},
      {"kelo_orv=", std::nullopt},
      {"=info", std::nullopt},
      {"kelo orv=info", std::nullopt},
      {"kelo_orv=info=debug", std::nullopt},
      {"info,kelo_orv", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto filter = parse_log_filter(c.filter_text);
    // Stops on a mismatch, so that the expected directives are not dereferenced when they are
    // nullopt.
    ASSERT_EQ(filter.has_value(), c.directives.has_value()) << c.filter_text;
    if (filter) {
      EXPECT_EQ(filter->directives, *c.directives) << c.filter_text;
    }
  }
}

TEST(LogFilter, MostSpecificDirectiveDecidesPerTarget) {
  struct Case {
    std::string_view filter_text;
    std::string_view target;
    level_enum level;
  };
  // The longest matching target wins wherever it stands, and between equal targets the later one
  // does. A target also covers names below it after "::", so kelo_orv=debug reaches
  // kelo_orv::backend but not kelo_orv_ui, which no directive matches and which is therefore off.
  const Case cases[] = {
      {"info", "kelo_orv", level_enum::info},
      {"kelo_orv=warn", "kelo_orv", level_enum::warn},
      {"kelo_orv=warn", "other", level_enum::off},
      {"kelo_orv=debug", "kelo_orv::backend", level_enum::debug},
      {"kelo_orv=debug", "kelo_orv_ui", level_enum::off},
      {"error,kelo_orv=trace", "kelo_orv", level_enum::trace},
      {"kelo_orv=trace,error", "kelo_orv", level_enum::trace},
      {"kelo_orv=warn,kelo_orv::backend=debug", "kelo_orv::backend", level_enum::debug},
      {"kelo_orv::backend=debug,kelo_orv=warn", "kelo_orv::backend", level_enum::debug},
      {"kelo_orv=warn,kelo_orv=info", "kelo_orv", level_enum::info},
      {"warn,debug", "kelo_orv", level_enum::debug},
      // A filter without directives keeps errors only.
      {"", "kelo_orv", level_enum::err},
  };
  for (const Case& c : cases) {
    const auto filter = parse_log_filter(c.filter_text);
    ASSERT_TRUE(filter) << c.filter_text;
    EXPECT_EQ(filter->level_for(c.target), c.level) << c.filter_text << " for " << c.target;
  }
}

TEST(LogFilter, VariableFallsBackToInfo) {
  struct Case {
    std::optional<std::string> value;
    level_enum level;
  };
  // Unset and empty differ: unset gives info, while an empty text parses to no directives and
  // gives err.
  const Case cases[] = {
      {std::nullopt, level_enum::info},
      {"debug", level_enum::debug},
      {"kelo_orv=warn", level_enum::warn},
      // One bad directive discards the good one next to it.
      {"warn,kelo_orv=loud", level_enum::info},
      {"", level_enum::err},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_filter_from(c.value).level_for("kelo_orv"), c.level) << c.value.value_or("unset");
  }
}

}  // namespace
}  // namespace kelo_orv
