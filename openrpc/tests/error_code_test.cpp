// The code every RpcError carries beside its text: one table from each way a
// call fails to its code, what the code compares equal to, and the text,
// which the code must leave as it was; then the two codes that only a real
// exchange can produce, a deadline and a cancellation.
#include "exchange.hpp"
#include <kelo_testing/fake_peer.hpp>
#include <kelo_testing/temp_dir.hpp>
#include <openrpc/error_code.hpp>
#include <openrpc/rpc_error.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>

namespace openrpc {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

TEST(RpcErrorCode, EveryFailureHasItsCodeAndKeepsItsText) {
  struct Case {
    RpcError error;
    error_code code;
    const char* category;
    const char* display;
  };
  const error_code enoent(ENOENT, boost::system::system_category());
  const Case cases[] = {
      {{RpcError::Connection{"Failed to connect to /s: gone", enoent}},
       CallError::connect,
       "openrpc",
       "Connection error: Failed to connect to /s: gone"},
      {{RpcError::Serialization{"bad"}},
       CallError::encoding,
       "openrpc",
       "Serialization error: bad"},
      {{RpcError::Deserialization{"Failed to parse response: x"}},
       CallError::decoding,
       "openrpc",
       "Deserialization error: Failed to parse response: x"},
      {{RpcError::InvalidResponse{"Response contains neither result nor error"}},
       CallError::decoding,
       "openrpc",
       "Invalid response: Response contains neither result nor error"},
      {{RpcError::Transport{"HTTP 500 Internal Server Error from /rpc: x"}},
       CallError::transport,
       "openrpc",
       "Transport error: HTTP 500 Internal Server Error from /rpc: x"},
      {{RpcError::Transport{"Request failed: no response within 15s", CallError::timeout, {}}},
       CallError::timeout,
       "openrpc",
       "Transport error: Request failed: no response within 15s"},
      {{RpcError::Transport{"Request failed: Channel cancelled", CallError::cancelled, {}}},
       CallError::cancelled,
       "openrpc",
       "Transport error: Request failed: Channel cancelled"},
      // The peer's code as it came, in a category of its own.
      {{RpcError::Rpc{-32601, "Method not found", std::nullopt}},
       error_code(-32601, rpc_category()),
       "openrpc.rpc",
       "RPC error -32601: Method not found"},
      {{RpcError::Rpc{-32001, "service \"x\" is not set", std::nullopt}},
       error_code(-32001, rpc_category()),
       "openrpc.rpc",
       "RPC error -32001: service \"x\" is not set"},
      {{RpcError::Rpc{INT_MIN, "m", std::nullopt}},
       error_code(INT_MIN, rpc_category()),
       "openrpc.rpc",
       "RPC error -2147483648: m"},
      // Codes an error_code cannot hold: 0 would read as success.
      {{RpcError::Rpc{0, "m", std::nullopt}}, CallError::rpc, "openrpc", "RPC error 0: m"},
      {{RpcError::Rpc{std::int64_t{INT_MAX} + 1, "m", std::nullopt}},
       CallError::rpc,
       "openrpc",
       "RPC error 2147483648: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const error_code code = c.error.code();
    EXPECT_TRUE(code.failed());
    EXPECT_EQ(code, c.code);
    EXPECT_STREQ(code.category().name(), c.category);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    // A program may ask the portable question, too.
    EXPECT_EQ(code == boost::system::errc::timed_out, c.code == CallError::timeout);
    EXPECT_EQ(code == boost::system::errc::operation_canceled, c.code == CallError::cancelled);
  }
}

TEST(RpcErrorCode, MessagesNameTheCodes) {
  EXPECT_EQ(error_code(CallError::timeout).message(), "no whole reply by the deadline");
  EXPECT_EQ(error_code(CallError::cancelled).message(), "call cancelled");
  EXPECT_EQ(error_code(-32601, rpc_category()).message(), "method not found");
  EXPECT_EQ(error_code(-32700, rpc_category()).message(), "parse error");
  EXPECT_EQ(error_code(-32001, rpc_category()).message(), "server error -32001");
  EXPECT_EQ(error_code(7, rpc_category()).message(), "error code 7");
}

// Each row is a time given to a call, first as a bare time point that much
// after the call began, then as a length whose call began 23 ms after the
// deadline was made (as on a loaded machine): the time point names what
// remained, rounded up to the millisecond; the length names itself, however
// late its call began.
TEST(DeadlineText, ATimePointNamesWhatRemainedAndALengthItself) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    Clock::duration given;
    const char* text;
  };
  const Case cases[] = {
      {15s, "15s"},
      {15s - 3ms, "14997ms"},
      {15s - 10ms, "14990ms"},
      {1200ms, "1200ms"},
      {1200ms - 1us, "1200ms"},
      {1200ms - 4ms, "1196ms"},
      {300ms - 1ms, "299ms"},
      {1250ms, "1250ms"},
      {995ms, "995ms"},
      {977ms, "977ms"},
      {5ms, "5ms"},
      {1us, "1ms"},
      {0s, "0s"},
      {-2s, "0s"},
  };
  const auto started = Clock::now();
  for (const auto& c : cases) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(c.given).count();
    EXPECT_EQ(detail::deadline_text(started + c.given, started), c.text) << us << " us";
    const auto deadline = ReplyDeadline::within(c.given);
    EXPECT_EQ(detail::deadline_text(deadline, Clock::now() + 23ms), c.text) << us << " us";
  }
}

TEST(ReplyDeadline, ALengthKeepsItsNameAndOneTheClockCannotReachIsNoLimit) {
  using Clock = std::chrono::steady_clock;
  const auto before = Clock::now();
  const auto deadline = ReplyDeadline::within(1s);
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before + 1s);
  EXPECT_LE(*deadline, Clock::now() + 1s);
  EXPECT_EQ(deadline.length(), Clock::duration{1s});
  // However late the call begins, even past the deadline itself.
  for (const auto late : {0ms, 23ms, 999ms, 5000ms}) {
    EXPECT_EQ(detail::deadline_text(deadline, before + late), "1s") << late.count() << " ms late";
  }

  EXPECT_FALSE(ReplyDeadline::within(Clock::duration::max()));
  EXPECT_FALSE(ReplyDeadline::within(Clock::duration::max() - 1s));
  EXPECT_FALSE(ReplyDeadline{});
  EXPECT_FALSE(ReplyDeadline{std::nullopt});
  EXPECT_FALSE(ReplyDeadline{std::optional<Clock::time_point>{}});
  // Time points as callers have always passed them, bare or optional, of any
  // precision, and with no length of their own.
  const auto in_ms = std::chrono::time_point_cast<std::chrono::milliseconds>(before);
  EXPECT_EQ(*ReplyDeadline{in_ms}, in_ms);
  EXPECT_EQ(*ReplyDeadline{std::optional{in_ms}}, in_ms);
  EXPECT_EQ(ReplyDeadline{before}.length(), std::nullopt);
}

// A peer that reads the request and never answers: the call ends by its
// deadline or by its cancellation slot, and its code says which.
class SilentPeer : public ::testing::Test {
 protected:
  kelo_testing::TempDir dir_;
  std::string path_ = (dir_.path() / "rpc.sock").string();
  kelo_testing::FakePeer peer_{
      path_, [](const kelo_testing::HttpRequest&) { return kelo_testing::Script{}.hang(); }};

  // Sends one request on an io_context run for at most 10 s, with a deadline
  // `within` from the moment it is sent (so that a slow connect does not
  // shorten it) and the slot of `signal`, which is emitted after `cancel_after`.
  std::optional<RpcError> send(std::optional<std::chrono::milliseconds> within,
                               std::optional<std::chrono::milliseconds> cancel_after) {
    asio::io_context io;
    std::optional<RpcError> failure;
    asio::cancellation_signal signal;
    auto task = [&]() -> asio::awaitable<void> {
      auto transport = co_await OpenRpcTransport::connect(path_);
      if (!transport)
        co_return;
      ReplyDeadline deadline;
      if (within)
        deadline = ReplyDeadline::within(*within);
      auto reply = co_await transport->send(R"({"id":1})", deadline);
      if (!reply)
        failure = reply.error();
    };
    asio::co_spawn(io, task(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    asio::steady_timer timer(io, cancel_after.value_or(0ms));
    if (cancel_after)
      timer.async_wait([&](error_code) { signal.emit(asio::cancellation_type::terminal); });
    io.run_for(10s);
    return failure;
  }

  // One bare exchange with `deadline`, as begun at `started`.
  std::optional<RpcError> exchange(ReplyDeadline deadline,
                                   std::chrono::steady_clock::time_point started) {
    asio::io_context io;
    std::optional<RpcError> failure;
    auto task = [&]() -> asio::awaitable<void> {
      auto reply = co_await detail::exchange(path_, "/rpc", R"({"id":1})", deadline, started);
      if (!reply)
        failure = reply.error();
    };
    asio::co_spawn(io, task(), asio::detached);
    io.run_for(10s);
    return failure;
  }
};

// A call whose exchange began 23 ms after its deadline was made, as on a
// loaded machine (the start is given, not waited for): the deadline still
// fires when it was made to, and its text names the length it was given, or
// for a bare time point what remained of it.
TEST_F(SilentPeer, ACallThatBeginsLateNamesTheLengthItWasGiven) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* form;
    bool as_length;
    const char* text;
  };
  const Case cases[] = {
      {"length", true, "Transport error: Request failed: no response within 300ms"},
      {"time point", false, "Transport error: Request failed: no response within 277ms"},
  };
  for (const auto& c : cases) {
    const auto made = Clock::now();
    const ReplyDeadline deadline = c.as_length ? ReplyDeadline::within(300ms) : made + 300ms;
    const auto failure = exchange(deadline, made + 23ms);
    ASSERT_TRUE(failure) << c.form << ": the call did not end with an error";
    EXPECT_EQ(failure->code(), CallError::timeout) << c.form;
    EXPECT_EQ(fmt::format("{}", *failure), c.text) << c.form;
  }
}

TEST_F(SilentPeer, ACancelledCallReadsCancelled) {
  const auto failure = send(std::nullopt, 50ms);
  ASSERT_TRUE(failure) << "the call did not end with an error";
  EXPECT_EQ(failure->code(), CallError::cancelled);
  EXPECT_EQ(fmt::format("{}", *failure), "Transport error: Request failed: Channel cancelled");
}

TEST_F(SilentPeer, ATimedOutCallReadsTimeoutWithItsDeadlineInMilliseconds) {
  const auto failure = send(300ms, std::nullopt);
  ASSERT_TRUE(failure) << "the call did not end with an error";
  EXPECT_EQ(failure->code(), CallError::timeout);
  EXPECT_EQ(fmt::format("{}", *failure),
            "Transport error: Request failed: no response within 300ms");
}

}  // namespace
}  // namespace openrpc
