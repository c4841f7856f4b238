// The exchange's half and the driver over Beast's in-memory test stream: a
// fail-count loop makes each read and write of the driver fail in turn, and
// every failure must reach the exchange as the error of the step it hit,
// with nothing on stderr and the driver ended.
#include "client_connection.hpp"
#include "exchange.hpp"
#include "http_client_error.hpp"
#include <kelo_testing/captured_stderr.hpp>
#include <openrpc/error_text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace openrpc::detail {
namespace {

using kelo_testing::CapturedStderr;

namespace asio = boost::asio;
namespace test = boost::beast::test;
using namespace std::chrono_literals;

constexpr std::string_view wire_request =
    "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
    "content-length: 2\r\n\r\n{}";

// What the exchange's half got: "<status> <body>", or the failed step and
// the error's text.
asio::awaitable<std::string> exchange_over(test::stream stream) {
  auto parts = handshake(std::move(stream));
  if (!parts)
    co_return "handshake: " + error_text(parts.error());
  auto& [handle, connection] = *parts;
  asio::co_spawn(co_await asio::this_coro::executor, drive_connection(std::move(connection)),
                 asio::detached);
  auto request = build_request("/rpc", "{}");
  if (!request)
    co_return "build: " + error_text(request.error());
  const auto status = co_await handle.send_request(std::move(*request));
  if (!status)
    co_return "request: " + status.error().message();
  std::string body;
  for (;;) {
    auto frame = co_await handle.read_frame();
    if (!frame)
      co_return "body: " + frame.error().message();
    if (!*frame)
      break;
    body += **frame;
  }
  co_return fmt::format("{} {}", *status, body);
}

struct DriverRun {
  std::string outcome;
  std::string sent;   // what the peer received
  bool driver_ended;  // nothing was left to run once the exchange was done
  std::string stderr_text;
};

// One exchange whose `failing`-th stream operation fails; reads and writes
// go a few bytes at a time, so that every step of the exchange is one of them.
DriverRun run_failing_at(std::size_t failing, std::string_view reply) {
  CapturedStderr captured;
  asio::io_context context;
  test::fail_count fails(failing);
  test::stream client(context, fails);
  test::stream peer(context);
  client.connect(peer);
  client.read_size(7);
  client.write_size(11);
  client.append(reply);
  peer.close();

  std::optional<std::string> outcome;
  asio::co_spawn(
      context, exchange_over(std::move(client)),
      [&](std::exception_ptr e, std::string text) { outcome = e ? "exception" : std::move(text); });
  context.run_for(10s);
  return DriverRun{outcome.value_or("<did not finish>"), std::string(peer.str()), context.stopped(),
                   captured.text()};
}

TEST(Driver, EveryReadAndWriteFailingInTurnReachesTheExchange) {
  const std::string test_failure = make_error_code(test::error::test_failure).message();
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  };
  const Case cases[] = {
      {"by content-length", "HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\nhello world",
       "200 hello world"},
      {"after 100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\ncontent-length: 4\r\n\r\ngone",
       "404 gone"},
      {"chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       "200 hello world"},
      {"delimited by the end of the stream", "HTTP/1.1 200 OK\r\n\r\nhello world",
       "200 hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool reading_body = false;
    std::size_t failing = 0;
    for (; failing < 200; ++failing) {
      SCOPED_TRACE(failing);
      const DriverRun run = run_failing_at(failing, c.reply);
      EXPECT_TRUE(run.driver_ended);
      EXPECT_EQ(run.stderr_text, "");
      if (run.outcome == c.expected) {
        EXPECT_EQ(run.sent, wire_request);
        break;
      }
      // Write, then head, then body: a later step never fails as an earlier one.
      if (run.outcome.starts_with("body: ")) {
        reading_body = true;
      } else {
        EXPECT_FALSE(reading_body) << run.outcome;
        EXPECT_TRUE(run.outcome.starts_with("request: ")) << run.outcome;
      }
      EXPECT_TRUE(run.outcome.ends_with(test_failure)) << run.outcome;
    }
    // Every step was made to fail before the one run that needed no failure,
    // reads of the body among them.
    EXPECT_TRUE(reading_body);
    EXPECT_GT(failing, 3u);
    EXPECT_LT(failing, 200u);
  }
}

TEST(Driver, BytesAfterTheResponseAreReportedOnceTheExchangeHasItsReply) {
  const DriverRun run = run_failing_at(1000, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nokEXTRA");
  EXPECT_EQ(run.outcome, "200 ok");
  EXPECT_TRUE(run.driver_ended);
  EXPECT_EQ(run.stderr_text,
            "OpenRPC transport: connection error: unexpected bytes from the peer after the "
            "response\n");
}

// A peer that has gone before the request is written: the write fails, and
// whatever it answered before it went is still read and handed over.
TEST(Driver, AnAnswerLeftByAPeerThatWentIsReadAfterTheFailedWrite) {
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  };
  const Case cases[] = {
      {"a refusal", "HTTP/1.1 403 Forbidden\r\ncontent-length: 9\r\n\r\nnot yours",
       "403 not yours"},
      {"a refusal delimited by the end of the stream", "HTTP/1.1 413 Payload Too Large\r\n\r\nno",
       "413 no"},
      {"nothing", "", "request: Connection reset by peer"},
      {"half a head", "HTTP/1.1 403 Forb", "request: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStderr captured;
    asio::io_context context;
    test::stream client(context);
    {
      test::stream peer(context);
      client.connect(peer);
      client.append(c.reply);
    }
    std::optional<std::string> outcome;
    asio::co_spawn(context, exchange_over(std::move(client)),
                   [&](std::exception_ptr e, std::string text) {
                     outcome = e ? "exception" : std::move(text);
                   });
    context.run_for(10s);
    EXPECT_EQ(outcome, c.expected);
    EXPECT_TRUE(context.stopped());
    EXPECT_EQ(captured.text(), "");
  }
}

TEST(Driver, AStatusBelow100IsABadStatus) {
  for (const char* status : {"000", "099"}) {
    SCOPED_TRACE(status);
    const DriverRun run =
        run_failing_at(1000, fmt::format("HTTP/1.1 {} Odd\r\ncontent-length: 2\r\n\r\nok", status));
    EXPECT_EQ(run.outcome, "request: bad status");
    EXPECT_TRUE(run.driver_ended);
    EXPECT_EQ(run.stderr_text, "");
  }
}

}  // namespace
}  // namespace openrpc::detail
