#include "peer_session.hpp"
#include <kelo_proc_sdk/connect.hpp>
#include <kelo_testing/environment.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo_proc_sdk {
namespace {

using kelo_testing::environment_of;

// connect_default's outcome: the error message, or "connected, next id N".
std::string connect_outcome(Environment environment) {
  boost::asio::io_context io;
  // Stays in place when the ten seconds pass before the coroutine ends, so a hang shows up as a
  // readable mismatch in the caller's comparison.
  std::string outcome = "did not finish";
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto client = co_await connect_default(std::move(environment));
        outcome = client ? fmt::format("connected, next id {}", client->transport().next_id())
                         : client.error().message;
      },
      [](std::exception_ptr error) {
        // Rethrowing here carries an exception out of run_for and into the calling test; the
        // detached token would drop it.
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
  // The probe opens a connection without sending a request, so the scripted reply goes unused and
  // the first real call still gets id 1.
  EXPECT_TRUE(peer.requests().empty());
}

TEST(ConnectDefault, NamesTheSocketWhenNothingListens) {
  const kelo_testing::TempDir dir;
  const std::string path = dir.path().string() + "/kelo_proc/rpc.sock";
  const std::string outcome =
      connect_outcome(environment_of({{"KELO_SOCKET_DIR", dir.path().string()}}));
  // rfind with position 0 tests for a prefix; whatever follows the last colon is not compared.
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
  // Creates an empty regular file; the second row uses it as a directory, which gives ENOTDIR.
  std::fclose(std::fopen(file.c_str(), "w"));
  struct Case {
    std::string socket;
    int errno_value;
  };
  // The last row's 200 bytes exceed what a Unix socket address can hold (108 on Linux), so it
  // fails on length alone.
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
    // Empty both when the connect succeeded and when it did not complete in time; the assertion
    // also guards the dereference below.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code,
              boost::system::error_code(c.errno_value, boost::system::system_category()));
  }
}

// connect_default as an Asio operation, for a program that does not await on
// an awaitable<…, any_io_executor>: every token completes once, with a client
// on the executor given, the connect made there and the completion run on the
// handler's own executor.
TEST(ConnectDefault, CompletesThroughEveryToken) {
  namespace asio = boost::asio;
  using Executor = asio::io_context::executor_type;
  test_support::PeerSession peer({test_support::result("{}")});
  const Environment environment = environment_of({{"KELO_PROC_SOCKET", peer.socket_path()}});
  asio::io_context io;
  const asio::any_io_executor given = io.get_executor();
  std::vector<std::string> seen;
  // The client's executor is a strand of the one given, so that its calls
  // and a cancellation posted to it never run at once.
  auto record = [&](const char* token, const Result<OpenRpcClient>& client) {
    if (!client) {
      seen.push_back(fmt::format("{}: {}", token, client.error().message));
      return;
    }
    const auto* strand = client->get_executor().target<asio::strand<asio::any_io_executor>>();
    seen.push_back(fmt::format("{}: {}", token,
                               strand && strand->get_inner_executor() == given
                                   ? "on a strand of the executor given"
                                   : "on another executor"));
  };

  connect_default(given, environment,
                  [&](Result<OpenRpcClient> client) { record("callback", client); });
  auto deferred = connect_default(given, environment, asio::deferred);
  std::move(deferred)([&](Result<OpenRpcClient> client) { record("deferred", client); });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void, Executor> {
        record("io_context's own awaitable",
               co_await connect_default(co_await asio::this_coro::executor, environment,
                                        asio::use_awaitable_t<Executor>{}));
      },
      asio::detached);
  // Completed on a context that is not run yet: the connect is made on the
  // executor given all the same, and only the completion waits.
  asio::io_context elsewhere;
  bool completed_elsewhere = false;
  connect_default(given, environment,
                  asio::bind_executor(elsewhere, [&](Result<OpenRpcClient> client) {
                    completed_elsewhere = elsewhere.get_executor().running_in_this_thread();
                    record("bound to another executor", client);
                  }));
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(seen.size(), 3U);
  elsewhere.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(completed_elsewhere);

  io.restart();
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run_for(std::chrono::seconds(10)); });
  auto future = connect_default(given, environment, asio::use_future);
  const bool ready = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  work.reset();
  runner.join();
  ASSERT_TRUE(ready);
  record("use_future", future.get());

  EXPECT_EQ(seen, (std::vector<std::string>{
                      "callback: on a strand of the executor given",
                      "deferred: on a strand of the executor given",
                      "io_context's own awaitable: on a strand of the executor given",
                      "bound to another executor: on a strand of the executor given",
                      "use_future: on a strand of the executor given",
                  }));
}

// The error comes through a token as it does through the awaitable, with
// the system's code kept.
TEST(ConnectDefault, FailsThroughATokenAsItDoesAwaited) {
  const kelo_testing::TempDir dir;
  const std::string socket = dir.path().string() + "/none.sock";
  boost::asio::io_context io;
  std::optional<Error> failure;
  connect_default(io.get_executor(), environment_of({{"KELO_PROC_SOCKET", socket}}),
                  [&](Result<OpenRpcClient> client) {
                    if (!client)
                      failure = client.error();
                  });
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(failure);
  // The message carries the path and the wording, while the code compared below is the bare system
  // error, so a caller need not parse text.
  EXPECT_EQ(failure->message.rfind("failed to connect to default socket " + socket + ": ", 0), 0U)
      << failure->message;
  EXPECT_EQ(failure->code, boost::system::error_code(ENOENT, boost::system::system_category()));
}

}  // namespace
}  // namespace kelo_proc_sdk
