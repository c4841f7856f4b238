// The program under an environment and a file system that a hostile or
// careless caller would give it: socket directories with quotes, control
// characters and bytes that are not UTF-8, a socket directory the program
// may not write, and a socket path that is a link to someone else's file.
#include "commands_support.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelo_orv {
namespace {

namespace fs = std::filesystem;
using kelo_testing::ChildProcess;
using kelo_testing::exited;
using kelo_testing::FakePeer;
using kelo_testing::Stream;
using test_support::CommandProcess;
using test_support::process_manager;
using test_support::result;

// The socket paths that the backend action's registration names, read from
// the request body with a strict JSON reader.
std::vector<std::string> registered_sockets(const std::string& body) {
  // Given an error_code, parse reports bad JSON through it instead of throwing, so the failure can
  // show the body.
  boost::system::error_code ec;
  const auto request = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << "not valid JSON: " << body;
  if (ec)
    return {};
  // A missing member makes at() throw, which GoogleTest reports as a failure of the running test.
  const auto& spec = request.at("params").at("spec");
  return {std::string(spec.at("kill_other").at("socket").at(0).as_string()),
          std::string(spec.at("health_checks").at(0).at("openrpc_socket").as_string())};
}

// Each value goes raw into the environment, is escaped in the request and decoded again by the
// parser, so the expected paths are written as plain bytes, not as JSON text.
TEST_F(CommandProcess, OddSocketDirectoriesReachTheRegistrationAsValidJson) {
  const std::string home = (dir_.path() / "home").string();
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string socket;  // what the backend action must name
  };
  // A C++ hex escape takes in every hex digit that follows it, so new rows need a slash, a space
  // or a closing quote after one, as here.
  const Case cases[] = {
      {"quotes and backslashes",
       {"KELO_SOCKET_DIR=/run/a \"quoted\" \\dir\\"},
       "/run/a \"quoted\" \\dir\\/kelo_orv/rpc.sock"},
      {"control characters",
       {"KELO_SOCKET_DIR=/run/line\nbreak\ttab\x01\x7f"},
       "/run/line\nbreak\ttab\x01\x7f/kelo_orv/rpc.sock"},
      {"not UTF-8 counts as unset",
       {"KELO_SOCKET_DIR=/run/\xff\xfe"},
       home + "/kelo/var/sockets/kelo_orv/rpc.sock"},
      {"HOME with quotes and a newline",
       {"HOME=/home/\"q\"\n\\x"},
       "/home/\"q\"\n\\x/kelo/var/sockets/kelo_orv/rpc.sock"},
      {"HOME with non-ASCII text",
       {"HOME=/home/\xe2\x80\x94 \xc3\xa9"},
       "/home/\xe2\x80\x94 \xc3\xa9/kelo/var/sockets/kelo_orv/rpc.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A peer for each case keeps the recorded requests apart. It reports "running" at the first
    // status call, so --start need not wait.
    FakePeer peer(manager_socket(), process_manager({result(R"({"state":"running","pid":1})")}));
    std::vector<std::string> env = {"KELO_PROC_SOCKET=" + manager_socket()};
    bool has_home = false;
    for (const auto& entry : c.environment) {
      env.push_back(entry);
      has_home = has_home || entry.rfind("HOME=", 0) == 0;
    }
    // HOME is added only where the case sets none. Two HOME entries would leave the result to
    // whichever one the program finds first.
    if (!has_home)
      env.push_back("HOME=" + home);
    const auto run_result = run("--start", env);
    EXPECT_EQ(run_result.termination, exited(0)) << run_result.err;
    const auto bodies = test_support::requests_after_probe(peer);
    // This has to be an ASSERT, because front() on an empty vector below is undefined.
    ASSERT_FALSE(bodies.empty());
    // Every request is strict JSON; the first registers the backend.
    for (const auto& body : bodies) {
      boost::system::error_code ec;
      (void)boost::json::parse(body, ec);
      EXPECT_FALSE(ec) << body;
    }
    // The path stands twice in the registration, under kill_other and in the health check, and
    // both must name the same socket.
    EXPECT_EQ(registered_sockets(bodies.front()), (std::vector<std::string>{c.socket, c.socket}));
  }
}

// Runs the program without a flag, as the backend itself, so no process manager socket is set. All
// paths lie in the test's own temporary directory.
class HostileFileSystem : public ::testing::Test {
 protected:
  fs::path socket_dir() const { return dir_.path() / "sockets"; }
  std::vector<std::string> environment() const {
    return {"NO_COLOR=1", "HOME=" + (dir_.path() / "home").string(),
            "KELO_SOCKET_DIR=" + socket_dir().string()};
  }
  kelo_testing::TempDir dir_;
};

TEST_F(HostileFileSystem, AReadOnlySocketDirectoryEndsTheBackendWithTheSystemsReason) {
  // Root writes anywhere; the backend then runs as nobody, for whom the
  // directories are opened to reading and searching only.
  const bool as_root = ::geteuid() == 0;
  struct Case {
    const char* what;
    bool program_dir_exists;  // and holds a stale socket file to remove
  };
  const Case cases[] = {{"the program directory cannot be made", false},
                        {"the stale socket cannot be removed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(socket_dir());
    fs::create_directories(socket_dir());
    fs::path locked = socket_dir();
    if (c.program_dir_exists) {
      locked = socket_dir() / "kelo_orv";
      fs::create_directories(locked);
      std::ofstream(locked / "rpc.sock") << "stale\n";
    }
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(socket_dir(), fs::perms(0755));
    fs::permissions(locked, fs::perms(0555));
    const auto run_result =
        as_root ? test_support::run_as_nobody({}, environment())
                : kelo_testing::run(test_support::binary, {.environment = environment()},
                                    test_support::exit_timeout);
    EXPECT_EQ(run_result.termination, exited(1));
    EXPECT_EQ(run_result.out, "");
    EXPECT_EQ(run_result.err, "Error: Permission denied (os error 13)\n");
    if (c.program_dir_exists) {
      EXPECT_TRUE(fs::exists(locked / "rpc.sock"));
    }
    fs::permissions(locked, fs::perms(0755));
  }
}

TEST_F(HostileFileSystem, ASocketPathLinkedToAFileElsewhereLosesTheLinkNotTheFile) {
  const fs::path elsewhere = dir_.path() / "precious";
  std::ofstream(elsewhere) << "keep me\n";
  fs::create_directories(socket_dir() / "kelo_orv");
  const fs::path link = socket_dir() / "kelo_orv/rpc.sock";
  fs::create_symlink(elsewhere, link);

  // Spawned rather than run to its end, because the backend keeps going until it gets a signal.
  ChildProcess child =
      ChildProcess::spawn(test_support::binary, {.environment = environment()}).value();
  // The placeholder line shows that startup has got far enough for the link to be checked; an
  // earlier look could find it still there.
  ASSERT_TRUE(
      child.wait_for_line(Stream::out, test_support::placeholder, test_support::line_timeout));
  // symlink_status looks at the link itself. A plain exists(link) would follow it, and would also
  // be false for a link left dangling because its target was deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  // Until the handler is installed, SIGINT would kill the process by default, and the exit code 0
  // expected below would not come.
  ASSERT_TRUE(child.wait_until_catching(SIGINT, test_support::line_timeout));
  ASSERT_TRUE(child.send_signal(SIGINT));
  EXPECT_EQ(child.wait(test_support::exit_timeout), exited(0));
  EXPECT_EQ(child.output(Stream::err), "");

  // Read after the exit, so that damage done during shutdown would show too.
  std::ifstream in(elsewhere);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

}  // namespace
}  // namespace kelo_orv
