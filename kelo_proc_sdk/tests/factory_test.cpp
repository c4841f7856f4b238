/*
 * Tests the socket path rules and connect_default as reached through the factory header.
 * Environments come from an in-memory table, except in the test that sets real process variables,
 * and connects go to a scripted peer or to a path where nothing listens. connect_outcome turns an
 * awaited connect into one string, so success, failure and a timeout are compared alike.
 */
#include "peer_session.hpp"
#include <kelo_proc_sdk/factory.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kelo_proc_sdk {
namespace {

// An environment from a table: a name that is not in it is unset.
Environment table(std::map<std::string, std::string> variables) {
  // The closure owns the table, so the returned Environment stays usable after the argument is
  // gone. An entry with an empty value is found and returned as an empty string, which keeps it
  // distinct from an unset name.
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end())
      return std::nullopt;
    return found->second;
  };
}

// Each variable hides the ones after it: the first row sets all three and only KELO_PROC_SOCKET
// counts. An empty HOME gives the relative kelo/var/sockets path; the /tmp one needs HOME to be
// unset.
TEST(DefaultSocketPath, FollowsTheOverridesAndTheJoinRule) {
  struct Case {
    std::map<std::string, std::string> environment;
    const char* path;
  };
  const Case cases[] = {
      {{{"KELO_PROC_SOCKET", "/run/pm.sock"}, {"KELO_SOCKET_DIR", "/x"}, {"HOME", "/h"}},
       "/run/pm.sock"},
      // Verbatim: not joined, checked or normalised; empty is a value too.
      {{{"KELO_PROC_SOCKET", "rel//odd/"}}, "rel//odd/"},
      {{{"KELO_PROC_SOCKET", ""}, {"KELO_SOCKET_DIR", "/x"}}, ""},
      {{{"KELO_SOCKET_DIR", "/srv/sock/"}, {"HOME", "/home/ann"}}, "/srv/sock/kelo_proc/rpc.sock"},
      {{{"KELO_SOCKET_DIR", "/srv/sock"}}, "/srv/sock/kelo_proc/rpc.sock"},
      {{{"KELO_SOCKET_DIR", "/"}}, "/kelo_proc/rpc.sock"},
      {{{"KELO_SOCKET_DIR", ""}, {"HOME", "/home/ann"}}, "kelo_proc/rpc.sock"},
      {{{"HOME", "/home/ann"}}, "/home/ann/kelo/var/sockets/kelo_proc/rpc.sock"},
      {{{"HOME", "/home/ann/"}}, "/home/ann/kelo/var/sockets/kelo_proc/rpc.sock"},
      {{{"HOME", ""}}, "kelo/var/sockets/kelo_proc/rpc.sock"},
      {{}, "/tmp/kelo/var/sockets/kelo_proc/rpc.sock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_socket_path(table(c.environment)), c.path);
  }
}

TEST(DefaultSocketPath, CountsANonUtf8ProcessVariableAsUnset) {
  // The one test that goes through the real process environment; each test
  // runs in a process of its own.
  ASSERT_EQ(::setenv("KELO_PROC_SOCKET", "/run/\xff.sock", 1), 0);
  ASSERT_EQ(::setenv("KELO_SOCKET_DIR", "/x", 1), 0);
  EXPECT_EQ(default_socket_path(process_environment), "/x/kelo_proc/rpc.sock");
  ::unsetenv("KELO_PROC_SOCKET");
  ::unsetenv("KELO_SOCKET_DIR");
}

// connect_default's outcome: the error message, or "connected, next id N".
std::string connect_outcome(Environment environment) {
  boost::asio::io_context io;
  std::string outcome = "did not finish";
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The move empties the enclosing function's parameter, which is still alive because the
        // coroutine runs inside run_for below.
        auto client = co_await connect_default(std::move(environment));
        outcome = client ? fmt::format("connected, next id {}", client->transport().next_id())
                         : client.error().message;
      },
      [](std::exception_ptr error) {
        if (error)
          std::rethrow_exception(error);
      });
  io.run_for(std::chrono::seconds(10));
  return outcome;
}

TEST(ConnectDefault, ProbesTheSocketAndStartsTheIdsAtOne) {
  test_support::PeerSession peer({test_support::result("{}")});
  EXPECT_EQ(connect_outcome(table({{"KELO_PROC_SOCKET", peer.socket_path()}})),
            "connected, next id 1");
  // requests() stops the peer, so it comes after the connect; a connection that carried no request
  // adds nothing to the list.
  EXPECT_TRUE(peer.requests().empty());
}

TEST(ConnectDefault, NamesTheSocketWhenNothingListens) {
  test_support::TempDir dir;
  // Nothing creates this path, so the connect must fail, and the message has to name it twice: as
  // the default socket and in the connection error.
  const std::string path = dir.path() + "/kelo_proc/rpc.sock";
  const std::string outcome = connect_outcome(table({{"KELO_SOCKET_DIR", dir.path()}}));
  EXPECT_EQ(outcome.rfind("failed to connect to default socket " + path +
                              ": Connection error: Failed to connect to " + path + ": ",
                          0),
            0U)
      << outcome;
}

}  // namespace
}  // namespace kelo_proc_sdk
