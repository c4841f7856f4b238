/*
 * Runs the built program as a real child process and checks it from outside, by exit status,
 * standard output and standard error. The first two tests use arguments that end it at once; the
 * third starts it without arguments, waits for its first log line, stops it with SIGTERM and then
 * reads its whole output. The build must define the binary's path and the version as macros.
 */
#include <kelo_testing/process.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

namespace {

using kelo_testing::exited;
using kelo_testing::run;

const std::filesystem::path binary = KELO_ORV_UI_BINARY;
constexpr std::chrono::milliseconds timeout = std::chrono::seconds(20);

TEST(WebInterfaceCommandLine, HelpAndVersionOnStandardOutput) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out_start;
  };
  const std::string version = "kelo_orv_ui " KELO_ORV_VERSION "\n";
  const Case cases[] = {
      {{"--help"}, "kelo_orv_ui — placeholder web interface of kelo_orv\n"},
      {{"-h"}, "kelo_orv_ui — placeholder web interface of kelo_orv\n"},
      {{"--version"}, version},
      {{"-V"}, version},
  };
  for (const Case& c : cases) {
    const auto result = run(binary, {.arguments = c.arguments}, timeout);
    const std::string what = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.termination, exited(0)) << what;
    EXPECT_TRUE(result.out.starts_with(c.out_start)) << what << ": " << result.out;
    EXPECT_EQ(result.err, "") << what;
  }
  const auto help = run(binary, {.arguments = {"--help"}}, timeout);
  for (const char* option : {"-h,--help", "-V,--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option << " in " << help.out;
  // The loop compares only how the output starts; equality here also rules out anything after the
  // version line.
  EXPECT_EQ(run(binary, {.arguments = {"--version"}}, timeout).out, version);
}

TEST(WebInterfaceCommandLine, UsageErrorsOnStandardErrorWithStatusTwo) {
  // Only the first element names its type, which fixes the list's element type, since nested
  // braces deduce nothing.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--bogus"}, {"-x"}, {"start"}}) {
    const auto result = run(binary, {.arguments = arguments}, timeout);
    const std::string what = ::testing::PrintToString(arguments);
    EXPECT_EQ(result.termination, exited(2)) << what;
    EXPECT_EQ(result.out, "") << what;
    EXPECT_TRUE(result.err.ends_with("Run with --help for more information.\n"))
        << what << ": " << result.err;
  }
}

// Without arguments it runs until stopped: one uncoloured line on start, one on
// the stop signal, whatever NO_COLOR says, and status 0.
TEST(WebInterfaceCommandLine, WithoutArgumentsLogsUntilStopped) {
  auto child = kelo_testing::ChildProcess::spawn(binary, {});
  ASSERT_TRUE(child);
  // The signal must wait for this line: the program blocks SIGTERM before logging it, so a later
  // signal stays pending for sigwait, while an earlier one could kill the process.
  ASSERT_TRUE(child->wait_for_line(kelo_testing::Stream::out, "kelo_orv_ui — placeholder", timeout))
      << child->output(kelo_testing::Stream::out);
  ASSERT_TRUE(child->send_signal(SIGTERM));
  EXPECT_EQ(child->wait(timeout), exited(0));
  const auto lines = kelo_testing::lines_of(child->output(kelo_testing::Stream::out));
  // Group 1 is the message; a colour sequence before the timestamp or level would break the match.
  const std::regex layout(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO kelo_orv_ui: (.*)$)");
  // Fatal, because the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u) << child->output(kelo_testing::Stream::out);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, layout)) << lines[0];
  EXPECT_EQ(match[1].str(), "kelo_orv_ui — placeholder web interface (not yet implemented), pid " +
                                std::to_string(child->pid()));
  ASSERT_TRUE(std::regex_match(lines[1], match, layout)) << lines[1];
  EXPECT_EQ(match[1].str(), "kelo_orv_ui stopped");
  EXPECT_EQ(child->output(kelo_testing::Stream::err), "");
}

}  // namespace
