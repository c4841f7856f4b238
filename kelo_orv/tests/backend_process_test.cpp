#include "process_support.hpp"
#include <kelo_testing/temp_dir.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

namespace kelo_orv {
namespace {

namespace fs = std::filesystem;
using kelo_testing::ChildProcess;
using kelo_testing::exited;
using kelo_testing::killed_by;
using kelo_testing::lines_of;
using kelo_testing::SpawnOptions;
using kelo_testing::StdoutMode;
using kelo_testing::Stream;
using test_support::announcement;
using test_support::binary;
using test_support::exit_timeout;
using test_support::is_coloured_info_line;
using test_support::is_plain_info_line;
using test_support::line_timeout;
using test_support::placeholder;
using test_support::stopped;

// GoogleTest builds a new fixture for each test, so tests share no directory. The rows of a loop
// inside one test do share it and have to clear up between runs.
class BackendProcess : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  // The fixture only names this directory and does not create it, so finding it after a plain
  // start shows that the backend made it.
  fs::path socket_dir() const { return home() / "kelo/var/sockets/kelo_orv"; }
  fs::path socket_path() const { return socket_dir() / "rpc.sock"; }

  // HOME in the test's own directory, no colour unless a case asks for it.
  std::vector<std::string> environment(std::vector<std::string> extra = {"NO_COLOR=1"}) const {
    // HOME is added to whatever list is passed, but NO_COLOR=1 is only the default argument: a
    // caller with its own list must include it before using expect_plain_lines.
    extra.push_back("HOME=" + home().string());
    return extra;
  }

  ChildProcess start(const SpawnOptions& options) const {
    // value() throws when the spawn failed, which fails the test with the reason.
    return ChildProcess::spawn(binary, options).value();
  }

  // Runs the backend until it catches SIGINT, interrupts it and waits for the end.
  kelo_testing::RunResult interrupt(const SpawnOptions& options) const {
    ChildProcess child = start(options);
    // These are EXPECT checks because ASSERT needs a function returning void. After a failure here
    // the run still goes on to the wait, which is bounded by exit_timeout.
    EXPECT_TRUE(child.wait_until_catching(SIGINT, line_timeout));
    EXPECT_TRUE(child.send_signal(SIGINT));
    const auto termination = child.wait(exit_timeout);
    return {termination, child.output(Stream::out), child.output(Stream::err)};
  }

  kelo_testing::TempDir dir_;
};

// Checks the number of lines as well as their text, so an extra log line fails too. The size check
// must stay an ASSERT, as it guards messages[i]; it leaves only this helper, and the calling test
// continues.
void expect_plain_lines(const std::string& out, std::vector<std::string_view> messages) {
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), messages.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(is_plain_info_line(lines[i], messages[i])) << lines[i];
  }
}

TEST_F(BackendProcess, AnnouncesWaitsForInterruptAndCleansUp) {
  ChildProcess child = start({.environment = environment()});
  ASSERT_TRUE(child.wait_for_line(Stream::out, placeholder, line_timeout))
      << child.output(Stream::out) << child.output(Stream::err);
  EXPECT_TRUE(fs::is_directory(socket_dir()));
  // Whatever is at the socket path when the mode stops goes with it, also
  // what came there while it waited.
  std::ofstream(socket_path()) << "put there while it waited";
  EXPECT_TRUE(child.send_signal(SIGINT));

  EXPECT_EQ(child.wait(exit_timeout), exited(0));
  expect_plain_lines(child.output(Stream::out), {announcement, placeholder, stopped});
  EXPECT_EQ(child.output(Stream::err), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
}

// A SIGINT that came before anything listened for it, blocked and pending
// as the program starts, ends the process as it would have unblocked.
TEST_F(BackendProcess, AnInterruptPendingAtTheStartEndsTheProcess) {
  const fs::path output = dir_.path() / "output";
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_NE(out, -1);
  std::vector<std::string> environment_entries = environment();
  std::vector<char*> envp;
  for (auto& entry : environment_entries)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = binary.string();
  char* argv[] = {program.data(), nullptr};

  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    ::kill(::getpid(), SIGINT);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(out);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + exit_timeout;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (reaped == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the program did not end";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  std::ifstream written(output);
  const std::string text{std::istreambuf_iterator<char>(written), {}};
  EXPECT_EQ(text.find(stopped), std::string::npos) << text;
}

// Without a descriptor for the interrupt listener (the fewest open files
// with which the runtime starts leave none), the mode has announced itself
// and then fails, without the stop line.
TEST_F(BackendProcess, AListenerThatCannotBeSetUpFailsAfterTheAnnouncement) {
  constexpr const char* prlimit = "/usr/bin/prlimit";
  if (::access(prlimit, X_OK) != 0)
    GTEST_SKIP() << "prlimit is not installed";
  // The sanitizers' runtime needs descriptors of its own (the loader's, and
  // a pipe for UBSan's first check of each type), so at the fewest with
  // which the runtime starts, it is their check that fails, not the listener.
  if (KELO_ADDRESS_SANITIZED)
    GTEST_SKIP() << "built with AddressSanitizer";
  kelo_testing::RunResult first;
  for (int files = 1; files <= 64; ++files) {
    first =
        kelo_testing::run(prlimit,
                          {.arguments = {fmt::format("--nofile={}", files), "--", binary.string()},
                           .environment = environment()},
                          exit_timeout);
    if (!first.err.starts_with("Error: cannot start the runtime: "))
      break;
  }
  EXPECT_EQ(first.err, "Error: Too many open files (os error 24)\n");
  expect_plain_lines(first.out, {announcement, placeholder});
  EXPECT_EQ(first.termination, exited(1));
}

// Ctrl-C held down: SIGINTs keep coming while the mode stops. From the first
// on they are absorbed, so the stop always runs to its end. The child is not
// reaped before the last signal is sent, so its pid cannot be anyone else's.
TEST_F(BackendProcess, SigintsAfterTheFirstAreAbsorbed) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ChildProcess child = start({.environment = environment()});
    ASSERT_TRUE(child.wait_for_line(Stream::out, placeholder, line_timeout))
        << child.output(Stream::out) << child.output(Stream::err);
    // Without this wait the first SIGINT could meet the default action, and the child would end as
    // killed_by(SIGINT) instead of exited(0).
    ASSERT_TRUE(child.wait_until_catching(SIGINT, line_timeout));
    // kill() also succeeds on a child that has ended but is not yet reaped, so the 0 is expected
    // for all 2000 signals even if the stop finishes early.
    for (int sent = 0; sent < 2000; ++sent)
      ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    EXPECT_EQ(child.wait(exit_timeout), exited(0));
    expect_plain_lines(child.output(Stream::out), {announcement, placeholder, stopped});
    EXPECT_EQ(child.output(Stream::err), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  }
}

TEST_F(BackendProcess, TerminationSignalKeepsItsDefaultAction) {
  ChildProcess child = start({.environment = environment()});
  ASSERT_TRUE(child.wait_for_line(Stream::out, placeholder, line_timeout));
  EXPECT_TRUE(child.send_signal(SIGTERM));

  EXPECT_EQ(child.wait(exit_timeout), killed_by(SIGTERM));
  // The missing third line shows that SIGTERM does not go through the orderly stop that SIGINT
  // starts.
  expect_plain_lines(child.output(Stream::out), {announcement, placeholder});
}

TEST_F(BackendProcess, SocketDirectoryFollowsTheEnvironment) {
  const fs::path sockets = dir_.path() / "sockets";
  const fs::path work = dir_.path() / "work";
  // The child starts in this directory, so it must exist before the spawn.
  fs::create_directories(work);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    fs::path created;
  };
  // KELO_SOCKET_DIR replaces everything above the last level: sockets gives sockets/kelo_orv,
  // without kelo/var/sockets in between. The empty value leaves the relative path kelo_orv, which
  // lands in the working directory.
  const Case cases[] = {
      {"HOME alone", {}, socket_dir()},
      {"KELO_SOCKET_DIR before HOME",
       {"KELO_SOCKET_DIR=" + sockets.string()},
       sockets / "kelo_orv"},
      {"empty KELO_SOCKET_DIR is relative", {"KELO_SOCKET_DIR="}, work / "kelo_orv"},
      {"KELO_SOCKET_DIR not UTF-8 counts as unset", {"KELO_SOCKET_DIR=/tmp/\xff"}, socket_dir()},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra = c.extra;
    extra.push_back("NO_COLOR=1");
    const auto result = interrupt({.environment = environment(extra), .working_directory = work});
    EXPECT_EQ(result.termination, exited(0)) << c.name << result.err;
    EXPECT_TRUE(fs::is_directory(c.created)) << c.name;
    // Compares two truths: the directory under HOME must exist in the first and last rows and must
    // be absent in the two middle ones, where the variable wins.
    EXPECT_EQ(fs::exists(socket_dir()), c.created == socket_dir()) << c.name;
    // Without this, the directory made by the first row would still be there in the second and
    // fail the check above. work itself stays, as the next child starts in it.
    fs::remove_all(home());
    fs::remove_all(sockets);
    fs::remove_all(work / "kelo_orv");
  }
}

TEST_F(BackendProcess, StaleSocketFileIsRemovedBeforeTheFirstLine) {
  fs::create_directories(socket_dir());
  std::ofstream(socket_path()) << "stale";
  ChildProcess child = start({.environment = environment()});
  ASSERT_TRUE(child.wait_for_line(Stream::out, announcement, line_timeout));
  // Checked while the child has not yet been interrupted, so the removal cannot be the clean-up
  // done at the stop.
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_TRUE(child.send_signal(SIGINT));
  EXPECT_EQ(child.wait(exit_timeout), exited(0));
}

TEST_F(BackendProcess, DirectoryAtTheSocketPathIsAnError) {
  fs::create_directories(socket_path());
  // No signal is needed, as the process ends by itself. Its empty output shows that it fails
  // before the announcement.
  const auto result = kelo_testing::run(binary, {.environment = environment()}, exit_timeout);
  EXPECT_EQ(result.termination, exited(1));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: Is a directory (os error 21)\n");
  EXPECT_TRUE(fs::is_directory(socket_path()));
}

// The report is the error of the system call that failed, in the program's
// one form of system errors.
TEST_F(BackendProcess, AFileWhereADirectoryGoesIsReportedAsMkdirSawIt) {
  // One file stands at the last level and one at the first level below HOME; both must give the
  // same report.
  const fs::path in_the_way[] = {socket_dir(), home() / "kelo"};
  for (const fs::path& file : in_the_way) {
    // The first round leaves home()/kelo as a directory, where the second round needs to put a
    // file.
    fs::remove_all(home());
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "in the way";
    const auto result = kelo_testing::run(binary, {.environment = environment()}, exit_timeout);
    EXPECT_EQ(result.termination, exited(1)) << file;
    EXPECT_EQ(result.out, "") << file;
    EXPECT_EQ(result.err, "Error: File exists (os error 17)\n") << file;
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
}

TEST_F(BackendProcess, WithoutAUsableDirectoryTheProcessStops) {
  // Passed on without environment(), which would add a usable HOME. In the last row the socket
  // variable is not UTF-8 and counts as unset, so the missing HOME decides.
  const std::vector<std::string> environments[] = {
      {},
      {"HOME=/home/\xff"},
      {"KELO_SOCKET_DIR=\xff", "PATH=/usr/bin"},
  };
  for (const auto& env : environments) {
    const auto result = kelo_testing::run(binary, {.environment = env}, exit_timeout);
    EXPECT_EQ(result.termination, exited(1)) << ::testing::PrintToString(env);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "HOME must be set\n");
  }
}

TEST_F(BackendProcess, ColourUnlessNoColorIsSetAndNotEmpty) {
  struct Case {
    std::vector<std::string> extra;
    bool coloured;
  };
  // Only a readable, non-empty value turns colour off; an empty one and one that is not UTF-8
  // count as unset.
  const Case cases[] = {
      {{}, true},
      {{"NO_COLOR="}, true},
      {{"NO_COLOR=\xff"}, true},
      {{"NO_COLOR=1"}, false},
  };
  for (const Case& c : cases) {
    const auto result = interrupt({.environment = environment(c.extra)});
    const std::string what = ::testing::PrintToString(c.extra);
    EXPECT_EQ(result.termination, exited(0)) << what;
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 3u) << what << result.out;
    const auto is_line = c.coloured ? is_coloured_info_line : is_plain_info_line;
    EXPECT_TRUE(is_line(lines[0], announcement)) << what << lines[0];
    EXPECT_TRUE(is_line(lines[2], stopped)) << what << lines[2];
    // Searches the whole output, so in the plain row the middle line, not checked above, must be
    // free of escapes too.
    EXPECT_EQ(result.out.find('\x1b') != std::string::npos, c.coloured) << what;
  }
}

TEST_F(BackendProcess, LogFilterFromTheEnvironment) {
  struct Case {
    std::string value;  // empty name: KELO_LOG unset
    bool lines_shown;
  };
  // The expected lines are at info level, so warn hides them, unless a directive for kelo_orv
  // itself overrides the general one. With debug, still exactly three lines may appear.
  const Case cases[] = {
      {"", true},
      {"KELO_LOG=kelo_orv=warn", false},
      {"KELO_LOG=warn", false},
      {"KELO_LOG=warn,kelo_orv=info", true},
      // One bad directive discards the whole value for "info".
      {"KELO_LOG=warn,kelo_orv=loud", true},
      {"KELO_LOG=\xff", true},
      {"KELO_LOG=debug", true},
      // Set but empty: errors only.
      {"KELO_LOG=", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra{"NO_COLOR=1"};
    // Pushing nothing leaves KELO_LOG unset, which shows the lines, whereas "KELO_LOG=" sets it to
    // nothing and hides them.
    if (!c.value.empty())
      extra.push_back(c.value);
    const auto result = interrupt({.environment = environment(extra)});
    EXPECT_EQ(result.termination, exited(0)) << c.value;
    if (c.lines_shown) {
      expect_plain_lines(result.out, {announcement, placeholder, stopped});
    } else {
      EXPECT_EQ(result.out, "") << c.value;
    }
    EXPECT_EQ(result.err, "") << c.value;
  }
}

TEST_F(BackendProcess, ClosedStandardOutputDoesNotStopIt) {
  const auto result =
      interrupt({.environment = environment({}), .stdout_mode = StdoutMode::closed});
  // A closed output is passed over in silence, unlike the broken one in the next test, which is
  // reported on standard error.
  EXPECT_EQ(result.termination, exited(0));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(fs::is_directory(socket_dir()));
}

TEST_F(BackendProcess, BrokenStandardOutputIsReportedAndSurvived) {
  ChildProcess child = start({.environment = environment(), .stdout_mode = StdoutMode::broken});
  // Standard output cannot be read here, so the report on standard error is the sign that the
  // child is running.
  ASSERT_TRUE(child.wait_for_line(Stream::err, "cannot write", line_timeout));
  ASSERT_TRUE(child.wait_until_catching(SIGINT, line_timeout));
  EXPECT_TRUE(child.send_signal(SIGINT));
  EXPECT_EQ(child.wait(exit_timeout), exited(0));
  const auto lines = lines_of(child.output(Stream::err));
  // One report for each lost log line: announcement, placeholder and stopped. The exit status 0
  // also shows that SIGPIPE did not end the process.
  EXPECT_EQ(lines.size(), 3u) << child.output(Stream::err);
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "kelo_orv: cannot write a log line to standard output: Broken pipe");
  }
}

}  // namespace
}  // namespace kelo_orv
