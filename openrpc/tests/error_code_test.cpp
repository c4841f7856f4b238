// The code every RpcError carries beside its text: one table from each way a
// call fails to its code, its kind and the portable condition it compares
// equal to, and the text, which the code must leave as it was; then the two
// codes that only a real exchange can produce, a deadline and a cancellation.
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
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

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

// Every way a call fails: its specific code (what a program compares
// against), its kind as a condition (equal to that kind and no other), the
// portable condition it stands for when there is one, and its text, which
// the code leaves as it was.
TEST(RpcErrorCode, EveryFailureHasItsCodeItsKindAndKeepsItsText) {
  using boost::system::errc::errc_t;
  struct Case {
    RpcError error;
    error_code code;
    CallError kind;
    std::optional<errc_t> portable;
    const char* display;
  };
  const auto os = [](int value) { return error_code(value, boost::system::system_category()); };
  const error_code aborted = asio::error::operation_aborted;
  const error_code end_of_stream = boost::beast::http::error::end_of_stream;
  const Case cases[] = {
      {{RpcError::Connection{"Failed to connect to /s: gone", os(ENOENT)}},
       os(ENOENT),
       CallError::connect,
       errc_t::no_such_file_or_directory,
       "Connection error: Failed to connect to /s: gone"},
      {{RpcError::Connection{"Failed to connect to /s: refused", os(ECONNREFUSED)}},
       os(ECONNREFUSED),
       CallError::connect,
       errc_t::connection_refused,
       "Connection error: Failed to connect to /s: refused"},
      {{RpcError::Connection{"Failed to connect to /s: denied", os(EACCES)}},
       os(EACCES),
       CallError::connect,
       errc_t::permission_denied,
       "Connection error: Failed to connect to /s: denied"},
      {{RpcError::Connection{"Failed to connect to /s: long", os(ENAMETOOLONG)}},
       os(ENAMETOOLONG),
       CallError::connect,
       errc_t::filename_too_long,
       "Connection error: Failed to connect to /s: long"},
      {{RpcError::Connection{"Failed to connect to /s: full", os(EAGAIN)}},
       os(EAGAIN),
       CallError::connect,
       errc_t::resource_unavailable_try_again,
       "Connection error: Failed to connect to /s: full"},
      {{RpcError::Connection{"Failed to connect to /s: uid 7", ClientError::untrusted_peer}},
       ClientError::untrusted_peer,
       CallError::connect,
       errc_t::permission_denied,
       "Connection error: Failed to connect to /s: uid 7"},
      {{RpcError::Connection{"HTTP handshake failed: x"}},
       os(ENOTCONN),
       CallError::connect,
       errc_t::not_connected,
       "Connection error: HTTP handshake failed: x"},
      {{RpcError::Serialization{"bad"}},
       ClientError::request_not_encoded,
       CallError::encoding,
       std::nullopt,
       "Serialization error: bad"},
      {{RpcError::Deserialization{"Response is not valid UTF-8: x", ClientError::reply_not_utf8}},
       ClientError::reply_not_utf8,
       CallError::decoding,
       std::nullopt,
       "Deserialization error: Response is not valid UTF-8: x"},
      {{RpcError::Deserialization{"Failed to parse response: x"}},
       ClientError::reply_malformed,
       CallError::decoding,
       std::nullopt,
       "Deserialization error: Failed to parse response: x"},
      {{RpcError::Deserialization{"Failed to deserialize result: x", ClientError::result_mismatch}},
       ClientError::result_mismatch,
       CallError::decoding,
       std::nullopt,
       "Deserialization error: Failed to deserialize result: x"},
      {{RpcError::InvalidResponse{"Response contains neither result nor error"}},
       ClientError::no_result,
       CallError::decoding,
       std::nullopt,
       "Invalid response: Response contains neither result nor error"},
      {{RpcError::Transport{"HTTP 500 Internal Server Error from /rpc: x",
                            make_http_error_code(500)}},
       make_http_error_code(500),
       CallError::transport,
       std::nullopt,
       "Transport error: HTTP 500 Internal Server Error from /rpc: x"},
      // Another user's manager that answers at all.
      {{RpcError::Transport{"HTTP 403 Forbidden from /rpc: x", make_http_error_code(403)}},
       make_http_error_code(403),
       CallError::transport,
       errc_t::permission_denied,
       "Transport error: HTTP 403 Forbidden from /rpc: x"},
      {{RpcError::Transport{"Request failed: reset", os(ECONNRESET)}},
       os(ECONNRESET),
       CallError::transport,
       errc_t::connection_reset,
       "Transport error: Request failed: reset"},
      {{RpcError::Transport{"Request failed: end of stream", end_of_stream}},
       end_of_stream,
       CallError::transport,
       std::nullopt,
       "Transport error: Request failed: end of stream"},
      {{RpcError::Transport{"Failed to read response body: too large",
                            ClientError::reply_too_large}},
       ClientError::reply_too_large,
       CallError::transport,
       std::nullopt,
       "Transport error: Failed to read response body: too large"},
      {{RpcError::Transport{"Request failed: x"}},
       ClientError::exchange_failed,
       CallError::transport,
       std::nullopt,
       "Transport error: Request failed: x"},
      {{RpcError::Transport{"Request failed: no response within 15s", ClientError::timeout}},
       ClientError::timeout,
       CallError::timeout,
       errc_t::timed_out,
       "Transport error: Request failed: no response within 15s"},
      // Asio's own code for a cancellation, as every Asio operation gives it.
      {{RpcError::Transport{"Request failed: Channel cancelled", aborted}},
       aborted,
       CallError::cancelled,
       errc_t::operation_canceled,
       "Transport error: Request failed: Channel cancelled"},
      // The peer's code as it came, in a category of its own.
      {{RpcError::Rpc{-32601, "Method not found", std::nullopt}},
       error_code(-32601, rpc_category()),
       CallError::rpc,
       std::nullopt,
       "RPC error -32601: Method not found"},
      {{RpcError::Rpc{-32001, "service \"x\" is not set", std::nullopt}},
       error_code(-32001, rpc_category()),
       CallError::rpc,
       std::nullopt,
       "RPC error -32001: service \"x\" is not set"},
      {{RpcError::Rpc{INT_MIN, "m", std::nullopt}},
       error_code(INT_MIN, rpc_category()),
       CallError::rpc,
       std::nullopt,
       "RPC error -2147483648: m"},
      // Codes an error_code cannot hold: 0 would read as success.
      {{RpcError::Rpc{0, "m", std::nullopt}},
       ClientError::rpc_code_unusable,
       CallError::rpc,
       std::nullopt,
       "RPC error 0: m"},
      {{RpcError::Rpc{std::int64_t{INT_MAX} + 1, "m", std::nullopt}},
       ClientError::rpc_code_unusable,
       CallError::rpc,
       std::nullopt,
       "RPC error 2147483648: m"},
  };
  const CallError kinds[] = {CallError::connect, CallError::encoding,  CallError::transport,
                             CallError::timeout, CallError::cancelled, CallError::decoding,
                             CallError::rpc};
  const errc_t portables[] = {errc_t::no_such_file_or_directory, errc_t::connection_refused,
                              errc_t::permission_denied,         errc_t::timed_out,
                              errc_t::operation_canceled,        errc_t::connection_reset};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const error_code code = c.error.code();
    EXPECT_TRUE(code.failed());
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    for (const CallError kind : kinds)
      EXPECT_EQ(code == kind, kind == c.kind) << make_error_condition(kind).message();
    if (c.portable) {
      EXPECT_EQ(code, *c.portable);
    }
    for (const errc_t portable : portables) {
      if (portable != c.portable) {
        EXPECT_NE(code, portable) << boost::system::errc::make_error_condition(portable).message();
      }
    }
    // The condition of a code that is not this library's own.
    EXPECT_EQ(code == asio::error::operation_aborted, c.kind == CallError::cancelled);
  }
  // Success is of no kind.
  for (const CallError kind : kinds)
    EXPECT_NE(error_code{}, kind);
}

TEST(RpcErrorCode, MessagesNameTheCodes) {
  EXPECT_EQ(error_code(ClientError::timeout).message(), "no whole reply by the deadline");
  EXPECT_EQ(make_error_condition(CallError::cancelled).message(), "call cancelled");
  EXPECT_EQ(make_http_error_code(403).message(), "403 Forbidden");
  EXPECT_EQ(error_code(-32601, rpc_category()).message(), "method not found");
  EXPECT_EQ(error_code(-32700, rpc_category()).message(), "parse error");
  EXPECT_EQ(error_code(-32000, rpc_category()).message(), "server error -32000");
  EXPECT_EQ(error_code(-32001, rpc_category()).message(), "server error -32001");
  EXPECT_EQ(error_code(-32099, rpc_category()).message(), "server error -32099");
  EXPECT_EQ(error_code(-32100, rpc_category()).message(), "error code -32100");
  EXPECT_EQ(error_code(7, rpc_category()).message(), "error code 7");
  EXPECT_STREQ(error_code(ClientError::timeout).category().name(), "openrpc");
  EXPECT_STREQ(make_http_error_code(500).category().name(), "openrpc.http");
  EXPECT_STREQ(error_code(-1, rpc_category()).category().name(), "openrpc.rpc");
}

// What RpcResult::value() throws: the code and the display text.
TEST(RpcErrorCode, ValueThrowsASystemErrorWithTheCodeAndTheText) {
  const RpcResult<int> failed =
      RpcError{RpcError::Transport{"Request failed: x", asio::error::operation_aborted}};
  try {
    static_cast<void>(failed.value());
    ADD_FAILURE() << "value() did not throw";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
    EXPECT_EQ(e.code(), CallError::cancelled);
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Transport error: Request failed: x"))
        << e.what();
  }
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
  // Time points as callers pass them, bare or optional, of any precision,
  // and with no length of their own.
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
  EXPECT_EQ(failure->code(), asio::error::operation_aborted);
  EXPECT_EQ(fmt::format("{}", *failure), "Transport error: Request failed: Channel cancelled");
}

TEST_F(SilentPeer, ATimedOutCallReadsTimeoutWithItsDeadlineInMilliseconds) {
  const auto failure = send(300ms, std::nullopt);
  ASSERT_TRUE(failure) << "the call did not end with an error";
  EXPECT_EQ(failure->code(), ClientError::timeout);
  EXPECT_EQ(failure->code(), boost::system::errc::timed_out);
  EXPECT_EQ(fmt::format("{}", *failure),
            "Transport error: Request failed: no response within 300ms");
}

}  // namespace
}  // namespace openrpc
