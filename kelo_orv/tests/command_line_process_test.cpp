#include "help_text.hpp"
#include "process_support.hpp"

#include <gtest/gtest.h>

namespace kelo_orv {
namespace {

using kelo_testing::exited;
using kelo_testing::run;
using test_support::binary;
using test_support::exit_timeout;
using test_support::help_text;

// Help and version need nothing from the environment: not even HOME is set.
TEST(CommandLineProcess, HelpAndVersionOnStandardOutput) {
  struct Case {
    std::vector<std::string> arguments;
    std::string_view out;
  };
  const Case cases[] = {
      {{"--help"}, help_text},
      {{"-h"}, help_text},
      {{"--version"}, "kelo_orv " KELO_ORV_VERSION "\n"},
      {{"-V"}, "kelo_orv " KELO_ORV_VERSION "\n"},
      {{"--start", "--version", "--start"}, "kelo_orv " KELO_ORV_VERSION "\n"},
      {{"-hV"}, help_text},
      {{"-V", "--bogus"}, "kelo_orv " KELO_ORV_VERSION "\n"},
  };
  for (const Case& c : cases) {
    const auto result = run(binary, {.arguments = c.arguments}, exit_timeout);
    const std::string what = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.termination, exited(0)) << what;
    EXPECT_EQ(result.out, c.out) << what;
    EXPECT_EQ(result.err, "") << what;
  }
}

// Help and version that standard output does not take are a failure, as for
// any command-line tool; a usage error goes to standard error all the same.
TEST(CommandLineProcess, AFailedWriteToStandardOutputIsAFailure) {
  const std::string broken_pipe =
      "Error: cannot write to standard output: Broken pipe (os error 32)\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, broken_pipe, 1},
      {{"-V"}, broken_pipe, 1},
      {{"--bogus"}, "", 2},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.arguments);
    const auto result =
        run(binary, {.arguments = c.arguments, .stdout_mode = kelo_testing::StdoutMode::broken},
            exit_timeout);
    EXPECT_EQ(result.termination, exited(c.status)) << what;
    if (c.status == 1) {
      EXPECT_EQ(result.err, c.err) << what;
    } else {
      EXPECT_TRUE(result.err.starts_with("error: ")) << what << ": " << result.err;
    }
  }
}

TEST(CommandLineProcess, UsageErrorsOnStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string_view offender;
  };
  const Case cases[] = {
      {{"start"}, "start"},
      {{"stop"}, "stop"},
      {{"--bogus"}, "--bogus"},
      {{"--start=yes"}, "--start=yes"},
      {{"--stop", "now"}, "now"},
      // The first usage error decides, before a later help or version.
      {{"--bogus", "-h"}, "--bogus"},
      {{"start", "--help"}, "start"},
  };
  for (const Case& c : cases) {
    // HOME is set so that a run which wrongly went ahead would not stop on its own.
    const auto result =
        run(binary, {.arguments = c.arguments, .environment = {"HOME=/nonexistent"}}, exit_timeout);
    const std::string what = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.termination, exited(2)) << what;
    EXPECT_EQ(result.out, "") << what;
    EXPECT_EQ(result.err, "error: unexpected argument '" + std::string(c.offender) +
                              "' found\n\nUsage: kelo_orv [OPTIONS]\n\n"
                              "For more information, try '--help'.\n")
        << what;
  }
}

TEST(CommandLineProcess, UsageLineShowsTheNameItWasCalledBy) {
  const auto result =
      run(binary, {.arguments = {"start"}, .argv0 = "/opt/tools/orv"}, exit_timeout);
  EXPECT_EQ(result.termination, exited(2));
  EXPECT_NE(result.err.find("\nUsage: orv [OPTIONS]\n"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kelo_orv
