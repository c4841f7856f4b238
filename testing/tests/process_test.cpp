/*
 * Runs small shell scripts as real child processes and checks what the parent learns: exit code or
 * killing signal, captured output, and timeouts. Some tests use run for a whole life in one call;
 * others hold a spawned child and step through waiting, signalling and reaping, where order
 * matters.
 */
#include <kelo_testing/process.hpp>

#include <gtest/gtest.h>

#include <csignal>

namespace kelo_testing {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path shell = "/bin/sh";

SpawnOptions script(std::string text, StdoutMode mode = StdoutMode::captured) {
  return {.arguments = {"-c", std::move(text)},
          .environment = {"PATH=/bin:/usr/bin"},
          .stdout_mode = mode};
}

TEST(ChildProcess, ReportsHowTheChildEndedAndWhatItWrote) {
  struct Case {
    std::string script;
    Termination termination;
    std::string out;
    std::string err;
  };
  // `$$` is the shell's own pid, so the third script ends by signal and not with an exit code.
  const Case cases[] = {
      {"echo out; echo err >&2", exited(0), "out\n", "err\n"},
      {"printf 'no newline'; exit 3", exited(3), "no newline", ""},
      {"kill -TERM $$", killed_by(SIGTERM), "", ""},
      // Exactly the given environment, nothing inherited.
      {"echo \"${HOME-unset}\"", exited(0), "unset\n", ""},
  };
  for (const Case& c : cases) {
    const RunResult result = run(shell, script(c.script), 10s);
    EXPECT_EQ(result.termination, c.termination) << c.script;
    EXPECT_EQ(result.out, c.out) << c.script;
    EXPECT_EQ(result.err, c.err) << c.script;
  }
}

TEST(ChildProcess, AHungChildIsKilledAtTheDeadline) {
  // exec puts sleep in the shell's place, so the kill hits the sleeper itself and leaves no orphan
  // running for 30 s.
  auto child = ChildProcess::spawn(shell, script("exec sleep 30")).value();
  EXPECT_FALSE(child.wait_for_line(Stream::out, "never", 50ms));
  const Termination termination = child.wait(100ms);
  EXPECT_TRUE(termination.timed_out);
  EXPECT_FALSE(child.send_signal(SIGTERM));  // already reaped
}

TEST(ChildProcess, WaitsForLinesAndSignalHandlers) {
  // The trap is set before "ready" is printed. The shell runs a trap only between foreground
  // commands, so short sleeps keep the reaction quick.
  auto child = ChildProcess::spawn(shell, script("trap 'echo caught; exit 0' INT; echo ready; "
                                                 "while :; do sleep 0.01; done"))
                   .value();
  ASSERT_TRUE(child.wait_for_line(Stream::out, "ready", 10s));
  ASSERT_TRUE(child.wait_until_catching(SIGINT, 10s));
  EXPECT_TRUE(child.send_signal(SIGINT));
  EXPECT_EQ(child.wait(10s), exited(0));
  EXPECT_EQ(lines_of(child.output(Stream::out)), (std::vector<std::string>{"ready", "caught"}));
}

TEST(ChildProcess, StandardOutputCanBeClosedOrBroken) {
  // A closed descriptor makes the shell's echo fail; a broken pipe raises
  // SIGPIPE, which the child has at its default action whatever the runner set.
  const RunResult closed = run(shell, script("echo x || echo failed >&2", StdoutMode::closed), 10s);
  EXPECT_EQ(closed.termination, exited(0));
  // A search, not an equality, because the shell adds its own message about the failed write.
  EXPECT_NE(closed.err.find("failed"), std::string::npos) << closed.err;

  const RunResult broken = run(shell, script("echo x || echo failed >&2", StdoutMode::broken), 10s);
  // The signal ends the shell inside echo, so the `||` branch never runs.
  EXPECT_EQ(broken.termination, killed_by(SIGPIPE));
}

}  // namespace
}  // namespace kelo_testing
