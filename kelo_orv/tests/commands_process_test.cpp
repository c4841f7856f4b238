#include "commands_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace kelo_orv {
namespace {

using kelo_testing::exited;
using kelo_testing::FakePeer;
using kelo_testing::Script;
using test_support::CommandProcess;
using test_support::expected_start_requests;
using test_support::process_manager;
using test_support::requests_after_probe;
using test_support::result;
using test_support::RpcAnswer;
using test_support::RpcCall;
using test_support::status_request;
using test_support::stop_request;

using Special = std::function<std::optional<RpcAnswer>(const RpcCall&)>;

// Ignores the call, so the very first request already fails; a command must then give up after
// that one request.
RpcAnswer http_500(const RpcCall&) {
  return RpcAnswer::script(Script::respond(500, "busy"));
}

// One run of a command: how the peer answers, and what the program must print, return and send.
struct Case {
  const char* what;
  // Answers to the status calls, used in turn. The last one is repeated when more calls come, so a
  // single "failed" can serve both the first look and the poll after the stop.
  std::vector<RpcAnswer> statuses;
  // Looks at each call first: a value replaces the usual answer and nullopt leaves it alone. An
  // empty function means no exceptions.
  Special special;
  std::string out;
  std::string err;
  int status;
  // The requests in order, without the probe.
  std::vector<std::string> requests;
};

// Called after the program has ended, so the peer's record can be compared with a complete run.
// The expectations don't stop at a failure, so one bad case shows all its differences together.
void check(const kelo_testing::RunResult& run, const FakePeer& peer, const Case& c) {
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.termination, exited(c.status));
  EXPECT_EQ(requests_after_probe(peer), c.requests);
}

TEST_F(CommandProcess, StartRegistersRestartsAndReportsTheOutcome) {
  // The full sequence is two action.set calls, service.set, service.restart and a status call. A
  // case that fails earlier expects only a prefix: 2 when the second action is refused, 4 when the
  // restart is.
  const std::vector<std::string> all = expected_start_requests(5);
  // Both "running" and "ok" count as started, and a missing pid is printed as None. With
  // "starting", or no state at all, the program asks again: the third case has four requests and
  // three polls, seven in all. A "failed" state ends the wait with an error.
  const Case cases[] = {
      {"running at once",
       {result(R"({"state":"running","pid":4242,"name":"kelo_orv","restarts":0})")},
       {},
       "kelo_orv started (pid: Some(4242))\nkelo_orv started successfully\n",
       "",
       0,
       all},
      {"ok without a pid",
       {result(R"({"state":"ok"})")},
       {},
       "kelo_orv started (pid: None)\nkelo_orv started successfully\n",
       "",
       0,
       all},
      {"starting and no state before running",
       {result(R"({"state":"starting"})"), result(R"({"name":"kelo_orv"})"),
        result(R"({"state":"running","pid":7})")},
       {},
       "kelo_orv started (pid: Some(7))\nkelo_orv started successfully\n",
       "",
       0,
       expected_start_requests(5, 7)},
      {"failed state",
       {result(R"({"state":"failed","pid":4242})")},
       {},
       "",
       "Error: kelo_orv: startup failed — state 'failed'\n",
       1,
       all},
      {"second action refused",
       {result(R"({"state":"running"})")},
       [](const RpcCall& call) -> std::optional<RpcAnswer> {
         // Only the second action is refused. The first is accepted, so the case shows that
         // nothing more is sent after a refusal in the middle.
         if (call.method == "action.set" &&
             call.params.at("spec").at("name").as_string() == "kelo_orv_ui")
           return RpcAnswer::error(-32602, "bad spec");
         return std::nullopt;
       },
       "",
       "Error: action_set failed for kelo_orv_ui: RPC error -32602: bad spec\n",
       1,
       expected_start_requests(2)},
      {"restart refused",
       {result(R"({"state":"running"})")},
       [](const RpcCall& call) -> std::optional<RpcAnswer> {
         // This error carries data, which must appear in parentheses after the message; the other
         // refusals have none and show no such part.
         if (call.method == "service.restart")
           return RpcAnswer::error(-32000, "no such service", boost::json::parse(R"({"n":1})"));
         return std::nullopt;
       },
       "",
       "Error: service_restart failed for kelo_orv: RPC error -32000: no such service "
       "(data: {\"n\":1})\n",
       1,
       expected_start_requests(4)},
      {"HTTP 500",
       {result(R"({"state":"running"})")},
       http_500,
       "",
       "Error: action_set failed for kelo_orv: Transport error: HTTP 500 Internal Server Error "
       "from /rpc: busy\n",
       1,
       expected_start_requests(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The peer has to listen before the program starts, and it goes away at the end of each round
    // so that the next one can take the same socket path.
    FakePeer peer(manager_socket(), process_manager(c.statuses, c.special));
    const auto run_result = run("--start");
    check(run_result, peer, c);
  }
}

TEST_F(CommandProcess, StartTwiceSendsTheSameRequestsAgain) {
  // A single peer serves both runs, so its connections are recorded in one list.
  FakePeer peer(manager_socket(), process_manager({result(R"({"state":"running","pid":1})")}));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(run("--start").termination, exited(0));
  }
  const auto connections = peer.wait_for(peer.accepted());
  // Each run makes six connections: the probe and five requests. Two runs make 12.
  ASSERT_EQ(connections.size(), 12u);
  for (std::size_t i = 0; i < 6; ++i) {
    // Connection i of the first run matches i + 6 of the second, probes included. Equal bytes also
    // mean that the ids start again in each process.
    EXPECT_EQ(connections[i].received, connections[i + 6].received) << "connection " << i;
  }
}

TEST_F(CommandProcess, StartWithoutASocketDirectoryStopsAfterTheProbe) {
  FakePeer peer(manager_socket(), process_manager({result(R"({"state":"running"})")}));
  // The given list replaces the usual environment, so neither HOME nor KELO_SOCKET_DIR is set. The
  // process manager is still reached through KELO_PROC_SOCKET, and the stop comes only when the
  // program's own sockets are needed.
  const auto run_result = run("--start", {"KELO_PROC_SOCKET=" + manager_socket()});
  EXPECT_EQ(run_result.err, "HOME must be set\n");
  EXPECT_EQ(run_result.out, "");
  EXPECT_EQ(run_result.termination, exited(1));
  // The probe may still be waiting in the peer's backlog when the program has ended.
  const auto connections = peer.wait_for(1, std::chrono::seconds(5));
  ASSERT_EQ(connections.size(), 1u) << "the probe connection was not made";
  // The probe only connects and sends nothing.
  EXPECT_EQ(connections[0].received, "");
  // No second connection: not one action was registered before the stop.
  EXPECT_EQ(peer.accepted(), 1u);
}

TEST_F(CommandProcess, ScriptsNameTheDirectoryOfTheExecutableTheSystemRuns) {
  namespace fs = std::filesystem;
  // Symbolic links in the build path are resolved here too, because the program reports the
  // resolved directory and the comparison is textual.
  const fs::path real = fs::canonical(test_support::binary);
  // Through a symbolic link the system still runs, and names, the real file.
  fs::create_directories(dir_.path() / "link");
  fs::create_symlink(real, dir_.path() / "link/kelo_orv");
  // A directory name that is not UTF-8 reaches the peer with U+FFFD in its place.
  const fs::path odd_dir = dir_.path() / "bin\xff";
  fs::create_directories(odd_dir);
  // This has to be a copy. A link would lead back to the original directory and the odd name would
  // never be seen.
  fs::copy_file(real, odd_dir / "kelo_orv");

  const struct {
    fs::path program;
    std::string install_dir;
  } cases[] = {
      {dir_.path() / "link/kelo_orv", real.parent_path().string()},
      {odd_dir / "kelo_orv", (dir_.path() / "bin\uFFFD").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install_dir);
    FakePeer peer(manager_socket(), process_manager({result(R"({"state":"running"})")}));
    // Started directly instead of through the fixture's own run, since the program path differs
    // from case to case.
    const auto run_result =
        kelo_testing::run(c.program, {.arguments = {"--start"}, .environment = environment()},
                          test_support::exit_timeout);
    ASSERT_EQ(run_result.termination, exited(0)) << run_result.err;
    const auto requests = requests_after_probe(peer);
    // Guards the indexing below; the first two requests are the action registrations.
    ASSERT_GE(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      // The script is compared with the name from the same request, so the check holds for both
      // actions without fixing their order.
      const auto spec = boost::json::parse(requests[i]).at("params").at("spec");
      const std::string name(spec.at("name").as_string());
      EXPECT_EQ(spec.at("script").as_string(), c.install_dir + "/" + name);
    }
  }
}

TEST_F(CommandProcess, StopStopsUnlessStoppedAndWaitsForTheOutcome) {
  const std::string stopped = "kelo_orv stopped\nkelo_orv stopped successfully\n";
  const std::string already = "kelo_orv is already stopped\nkelo_orv stopped successfully\n";
  // The stop takes id 2, between the first status and the polls, so the polls start at 3.
  const std::vector<std::string> stop_and_polls = {status_request(1), stop_request,
                                                   status_request(3), status_request(4)};
  // The first status decides whether a stop is sent at all: "exited", "halted" and "created" count
  // as stopped already, and any other answer, even "failed" or no state, leads to a stop. While
  // waiting the rule is narrower: "created" no longer ends the wait, as the case with polls 3, 4
  // and 5 shows. "failed" then ends it with an error.
  const Case cases[] = {
      {"exited", {result(R"({"state":"exited"})")}, {}, already, "", 0, {status_request(1)}},
      {"halted", {result(R"({"state":"halted"})")}, {}, already, "", 0, {status_request(1)}},
      {"created", {result(R"({"state":"created"})")}, {}, already, "", 0, {status_request(1)}},
      {"running, then exited",
       {result(R"({"state":"running","pid":4242})"), result(R"({"state":"running"})"),
        result(R"({"state":"exited"})")},
       {},
       stopped,
       "",
       0,
       stop_and_polls},
      {"no state at first nor while waiting, then halted",
       {result("{}"), result(R"({"name":"kelo_orv"})"), result(R"({"state":"halted"})")},
       {},
       stopped,
       "",
       0,
       stop_and_polls},
      {"created while waiting is not stopped",
       {result(R"({"state":"running"})"), result(R"({"state":"created"})"),
        result(R"({"state":"created"})"), result(R"({"state":"exited"})")},
       {},
       stopped,
       "",
       0,
       {status_request(1), stop_request, status_request(3), status_request(4), status_request(5)}},
      {"failed while waiting",
       {result(R"({"state":"running"})"), result(R"({"state":"stopping"})"),
        result(R"({"state":"failed"})")},
       {},
       "",
       "Error: kelo_orv: stop failed — state 'failed'\n",
       1,
       stop_and_polls},
      {"failed before stopping is sent the stop",
       {result(R"({"state":"failed"})")},
       {},
       "",
       "Error: kelo_orv: stop failed — state 'failed'\n",
       1,
       {status_request(1), stop_request, status_request(3)}},
      {"stop refused",
       {result(R"({"state":"running"})")},
       [](const RpcCall& call) -> std::optional<RpcAnswer> {
         // The first status is answered as usual, so the refusal hits the stop itself and no poll
         // may follow it.
         if (call.method == "service.stop")
           return RpcAnswer::error(-32000, "no such service");
         return std::nullopt;
       },
       "",
       "Error: service_stop failed for kelo_orv: RPC error -32000: no such service\n",
       1,
       {status_request(1), stop_request}},
      {"status refused while waiting",
       {result(R"({"state":"running"})"), RpcAnswer::error(-32603, "internal")},
       {},
       "",
       "Error: service_status failed: RPC error -32603: internal\n",
       1,
       {status_request(1), stop_request, status_request(3)}},
      {"HTTP 500",
       {result(R"({"state":"running"})")},
       http_500,
       "",
       "Error: service_status failed for kelo_orv: Transport error: HTTP 500 Internal Server "
       "Error from /rpc: busy\n",
       1,
       {status_request(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new peer for each case starts the list of status answers from the beginning and keeps the
    // requests of different cases apart.
    FakePeer peer(manager_socket(), process_manager(c.statuses, c.special));
    const auto run_result = run("--stop");
    check(run_result, peer, c);
  }
}

TEST_F(CommandProcess, StartWinsOverStopAndNeitherLogs) {
  const std::string started = "kelo_orv started (pid: Some(1))\nkelo_orv started successfully\n";
  const std::string stopped = "kelo_orv is already stopped\nkelo_orv stopped successfully\n";
  // The state is chosen so that the expected command finishes on its first status: "running" for a
  // start, "exited" for a stop. A wrong choice of command would print the other text.
  const struct {
    std::vector<std::string> arguments;
    const char* state;
    std::string out;
  } cases[] = {
      {{"--start"}, "running", started},
      {{"--stop", "--start"}, "running", started},
      {{"--start", "--stop"}, "running", started},
      {{"--stop"}, "exited", stopped},
  };
  // These paths install no logging, so not even a trace filter shows a log line.
  std::vector<std::string> env = environment();
  env.push_back("KELO_LOG=trace");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // The doubled braces are literal ones for fmt, so "running" gives {"state":"running","pid":1}.
    FakePeer peer(manager_socket(),
                  process_manager({result(fmt::format(R"({{"state":"{}","pid":1}})", c.state))}));
    const auto run_result =
        kelo_testing::run(test_support::binary, {.arguments = c.arguments, .environment = env},
                          test_support::exit_timeout);
    EXPECT_EQ(run_result.out, c.out);
    // Empty standard error is the proof that no log line was written.
    EXPECT_EQ(run_result.err, "");
    EXPECT_EQ(run_result.termination, exited(0));
  }
}

TEST_F(CommandProcess, WithoutAProcessManagerBothCommandsNameTheSocketAndFail) {
  const std::string socket = manager_socket();
  // No peer is created in this test, so the socket file does not exist and connecting fails with
  // error 2. The path appears twice in the message, hence the numbered placeholder.
  const std::string expected = fmt::format(
      "Error: failed to connect to default socket {0}: Connection error: Failed to connect to "
      "{0}: No such file or directory (os error 2)\n",
      socket);
  // Both flags expect the same text: the failure comes before anything that differs between them.
  for (const char* flag : {"--start", "--stop"}) {
    SCOPED_TRACE(flag);
    const auto run_result = run(flag);
    EXPECT_EQ(run_result.out, "");
    EXPECT_EQ(run_result.err, expected);
    EXPECT_EQ(run_result.termination, exited(1));
  }
}

TEST_F(CommandProcess, DiscoveryUsesTheSocketDirectoryWithoutAnOverride) {
  // No KELO_PROC_SOCKET: the process manager is found in the socket directory.
  const std::filesystem::path sockets = dir_.path() / "sockets";
  std::filesystem::create_directories(sockets / "kelo_proc");
  // The path below the socket directory is the one the program must work out for itself, with
  // kelo_proc as the subdirectory and rpc.sock as the file.
  FakePeer peer((sockets / "kelo_proc/rpc.sock").string(),
                process_manager({result(R"({"state":"exited"})")}));
  // Only KELO_SOCKET_DIR is passed, so nothing else can lead the program to the peer.
  const auto run_result = run("--stop", {"KELO_SOCKET_DIR=" + sockets.string()});
  EXPECT_EQ(run_result.out, "kelo_orv is already stopped\nkelo_orv stopped successfully\n");
  EXPECT_EQ(run_result.err, "");
  EXPECT_EQ(run_result.termination, exited(0));
}

// A command whose lines standard output does not take still does its work,
// and then fails naming standard output; its own failure comes first.
TEST_F(CommandProcess, ACommandWhoseLinesCannotBeWrittenFails) {
  const std::string broken_pipe =
      "Error: cannot write to standard output: Broken pipe (os error 32)\n";
  struct Written {
    const char* flag;
    const char* state;
    std::size_t requests;  // after the probe
  };
  // The request counts are those of a successful run: five for a start, and one for a stop that
  // finds the service already stopped. They show that the broken output did not cut the work
  // short.
  const Written cases[] = {{"--start", "running", 5}, {"--stop", "exited", 1}};
  for (const Written& c : cases) {
    SCOPED_TRACE(c.flag);
    FakePeer peer(manager_socket(),
                  process_manager({result(fmt::format(R"({{"state":"{}","pid":1}})", c.state))}));
    const auto run_result = kelo_testing::run(test_support::binary,
                                              {.arguments = {c.flag},
                                               .environment = environment(),
                                               .stdout_mode = kelo_testing::StdoutMode::broken},
                                              test_support::exit_timeout);
    // The whole of standard error is this one line, although a start has two lines to print.
    EXPECT_EQ(run_result.err, broken_pipe);
    EXPECT_EQ(run_result.termination, exited(1));
    EXPECT_EQ(requests_after_probe(peer).size(), c.requests);
  }
  // Without a process manager the command's own failure is the report.
  const auto unreachable = kelo_testing::run(test_support::binary,
                                             {.arguments = {"--start"},
                                              .environment = environment(),
                                              .stdout_mode = kelo_testing::StdoutMode::broken},
                                             test_support::exit_timeout);
  // The last peer ended with the loop, so nothing listens now. Only the beginning is compared, as
  // the rest contains the socket path. Output is broken here too, but that must not replace the
  // connection failure.
  EXPECT_TRUE(unreachable.err.starts_with("Error: failed to connect to default socket "))
      << unreachable.err;
  EXPECT_EQ(unreachable.termination, exited(1));
}

constexpr const char* prlimit = "/usr/bin/prlimit";

// A run of the program with at most `files` open descriptors.
kelo_testing::RunResult under_file_limit(int files, std::vector<std::string> arguments,
                                         std::vector<std::string> environment) {
  // The "--" ends prlimit's own options; without it, flags meant for the program could be read by
  // prlimit. The limit is set before the program is executed and is inherited by it.
  std::vector<std::string> command = {fmt::format("--nofile={}", files), "--",
                                      test_support::binary.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return kelo_testing::run(prlimit, {.arguments = command, .environment = std::move(environment)},
                           test_support::exit_timeout);
}

// No connection outlives its call: a command of one call after another holds
// one connection at a time, so `--start` (seven calls) runs within the same
// limit on open files as `--stop` with a single call after its probe.
TEST_F(CommandProcess, ACommandHoldsOneConnectionAtATime) {
  if (::access(prlimit, X_OK) != 0)
    GTEST_SKIP() << "prlimit is not installed";
  // The fewest open files with which the one call of --stop works: the
  // descriptors of the runtime and the streams, and one for a connection.
  int fewest = 0;
  {
    FakePeer stopped(manager_socket(), process_manager({result(R"({"state":"exited"})")}));
    for (int files = 4; files <= 64 && fewest == 0; ++files) {
      if (under_file_limit(files, {"--stop"}, environment()).termination == exited(0))
        fewest = files;
    }
  }
  ASSERT_NE(fewest, 0) << "--stop never ran under a limit on open files";
  // UndefinedBehaviorSanitizer's vptr check opens a pipe the first time it
  // checks each type; at the fewest descriptors, two threads checking at once
  // leave one pipe2 short (EMFILE), and it reports a live object as having an
  // invalid vptr. The sanitizers' own descriptors are no connection.
  if (KELO_ADDRESS_SANITIZED)
    fewest += 2;
  FakePeer running(manager_socket(), process_manager({result(R"({"state":"running","pid":1})")}));
  const auto started = under_file_limit(fewest, {"--start"}, environment());
  EXPECT_EQ(started.err, "");
  EXPECT_EQ(started.out, "kelo_orv started (pid: Some(1))\nkelo_orv started successfully\n");
  EXPECT_EQ(started.termination, exited(0));
}

// With too few descriptors for the runtime, each mode names it and the
// system's reason in the system's one form. The first limit at which the
// program gets as far as its own code (below it, the loader fails) leaves
// the runtime short.
TEST_F(CommandProcess, ARuntimeThatCannotStartIsNamedWithTheSystemsReason) {
  if (::access(prlimit, X_OK) != 0)
    GTEST_SKIP() << "prlimit is not installed";
  // The sanitizer's own descriptors move where the limit falls, and the
  // backend then starts and waits for an interrupt that never comes.
  if (KELO_ADDRESS_SANITIZED)
    GTEST_SKIP() << "built with AddressSanitizer";
  FakePeer peer(manager_socket(), process_manager({result(R"({"state":"exited"})")}));
  for (const char* mode : {"--start", "--stop", ""}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> arguments;
    if (*mode != '\0')
      arguments.emplace_back(mode);
    kelo_testing::RunResult first;
    for (int files = 1; files <= 64; ++files) {
      first = under_file_limit(files, arguments, environment());
      if (first.err.starts_with("Error: ") || first.termination == exited(0))
        break;
    }
    EXPECT_EQ(first.err, "Error: cannot start the runtime: Too many open files (os error 24)\n");
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.termination, exited(1));
  }
}

constexpr const char* strace = "/usr/bin/strace";

// Every epoll registration failing, as when fs.epoll.max_user_watches is
// used up: a worker's reactor ignores the failure of its own two, and would
// sleep through the command posted to it, or through every timer. The runtime
// sees it before any command runs, in every mode.
TEST_F(CommandProcess, AWorkerThatCouldNotBeWokenIsARuntimeThatCannotStart) {
  if (::access(strace, X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  if (kelo_testing::run(strace, {.arguments = {"-o", "/dev/null", "/bin/true"}}).termination !=
      exited(0))
    GTEST_SKIP() << "strace may not trace here";
  FakePeer peer(manager_socket(), process_manager({result(R"({"state":"exited"})")}));
  for (const char* mode : {"--start", "--stop", ""}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> command = {"-f",
                                        "-o",
                                        "/dev/null",
                                        "-e",
                                        "trace=epoll_ctl",
                                        "-e",
                                        "inject=epoll_ctl:error=ENOSPC:when=1+",
                                        test_support::binary.string()};
    if (*mode != '\0')
      command.emplace_back(mode);
    // LeakSanitizer cannot work under ptrace, and ends a sanitized build's
    // run with a report of that instead of its leaks.
    auto env = environment();
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    const auto run = kelo_testing::run(
        strace, {.arguments = command, .environment = std::move(env)}, test_support::exit_timeout);
    EXPECT_EQ(run.err, "Error: cannot start the runtime: No space left on device (os error 28)\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.termination, exited(1));
  }
  EXPECT_EQ(peer.accepted(), 0u);
}

}  // namespace
}  // namespace kelo_orv
