// Shared pieces of the tests that run the built kelo_orv: its path, the
// deadlines, a run as another user, and matchers for its log lines.
#pragma once

#include <kelo_testing/process.hpp>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo_orv::test_support {

inline const std::filesystem::path binary = KELO_ORV_BINARY;

// Deadlines against a hung child, generous enough for sanitizer builds.
inline constexpr std::chrono::milliseconds line_timeout = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds exit_timeout = std::chrono::seconds(20);

// Runs the program with `arguments` and exactly `environment` as uid and
// gid 65534 without supplementary groups, for the tests that need a user
// other than root (the caller checks that it is root).
inline kelo_testing::RunResult run_as_nobody(std::vector<std::string> arguments,
                                             std::vector<std::string> environment) {
  std::vector<std::string> setpriv = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                      binary.string()};
  setpriv.insert(setpriv.end(), std::make_move_iterator(arguments.begin()),
                 std::make_move_iterator(arguments.end()));
  return kelo_testing::run("/usr/bin/setpriv",
                           {.arguments = std::move(setpriv), .environment = std::move(environment)},
                           exit_timeout);
}

inline constexpr std::string_view announcement = "kelo_orv v" KELO_ORV_VERSION;
inline constexpr std::string_view placeholder =
    "kelo_orv backend — placeholder (not yet implemented)";
inline constexpr std::string_view stopped = "kelo_orv stopped";

// A whole uncoloured INFO line of the program with `message`.
inline bool is_plain_info_line(const std::string& line, std::string_view message) {
  static const std::regex layout(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO kelo_orv: (.*)$)");
  std::smatch match;
  return std::regex_match(line, match, layout) && match[1].str() == message;
}

// The same line with colour: dim time stamp, green level, dim target.
inline bool is_coloured_info_line(const std::string& line, std::string_view message) {
  static const std::regex layout(
      "^\x1b\\[2m\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z\x1b\\[0m "
      "\x1b\\[32m INFO\x1b\\[0m \x1b\\[2mkelo_orv:\x1b\\[0m (.*)$");
  std::smatch match;
  return std::regex_match(line, match, layout) && match[1].str() == message;
}

}  // namespace kelo_orv::test_support
