#include "peer_session.hpp"
#include <kelo_proc_sdk/connect.hpp>
#include <kelo_testing/environment.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace kelo_proc_sdk {
namespace {

using kelo_testing::environment_of;

// connect_default's outcome: the error message, or "connected, next id N".
std::string connect_outcome(Environment environment) {
  boost::asio::io_context io;
  std::string outcome = "did not finish";
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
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
  EXPECT_EQ(connect_outcome(environment_of({{"KELO_PROC_SOCKET", peer.socket_path()}})),
            "connected, next id 1");
  EXPECT_TRUE(peer.requests().empty());
}

TEST(ConnectDefault, NamesTheSocketWhenNothingListens) {
  const kelo_testing::TempDir dir;
  const std::string path = dir.path().string() + "/kelo_proc/rpc.sock";
  const std::string outcome =
      connect_outcome(environment_of({{"KELO_SOCKET_DIR", dir.path().string()}}));
  EXPECT_EQ(outcome.rfind("failed to connect to default socket " + path +
                              ": Connection error: Failed to connect to " + path + ": ",
                          0),
            0U)
      << outcome;
}

// The system's code survives the message: a program can tell a socket that
// is not there from one it may not reach.
TEST(ConnectDefault, KeepsTheSystemsCode) {
  const kelo_testing::TempDir dir;
  const std::string file = dir.path().string() + "/file";
  std::fclose(std::fopen(file.c_str(), "w"));
  struct Case {
    std::string socket;
    int errno_value;
  };
  const Case cases[] = {
      {dir.path().string() + "/none.sock", ENOENT},
      {file + "/rpc.sock", ENOTDIR},
      {std::string(200, 'x'), ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    boost::asio::io_context io;
    std::optional<Error> failure;
    Environment environment = environment_of({{"KELO_PROC_SOCKET", c.socket}});
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto client = co_await connect_default(environment);
          if (!client)
            failure = client.error();
        },
        boost::asio::detached);
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code,
              boost::system::error_code(c.errno_value, boost::system::system_category()));
  }
}

}  // namespace
}  // namespace kelo_proc_sdk
