// One connection's life on the manager's side: requests are read one at a
// time and each is answered before the next is read, until the peer closes,
// asks to close, or lets the request deadline pass. The server runs it over
// its timed socket stream once the peer's uid has been checked; it is
// generic over its stream so that tests and fuzzers run the very same
// session over Beast's test stream, which can make each read and write fail
// in turn.
#pragma once

#include <kelo_proc_dev/http_service.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>

#include <spdlog/spdlog.h>

#include <chrono>

namespace kelo_proc_dev {

namespace session_detail {

// A stream with a deadline (the server's) closes itself when it passes; an
// in-memory test stream has none, and its tests bound their runs instead.
template <class Stream>
void arm_deadline(Stream& stream, std::chrono::milliseconds limit) {
  if constexpr (requires { stream.expires_after(limit); })
    stream.expires_after(limit);
}

// The end of the manager's replies; a stream without a half-close (the test
// stream) closes, which is what its peer of a half-close sees.
template <class Stream>
void shut_down_send(Stream& stream) {
  boost::system::error_code ignored;
  if constexpr (requires { stream.socket().shutdown(boost::asio::socket_base::shutdown_send); })
    stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  else
    stream.close();
}

}  // namespace session_detail

// Serves the connection until it ends. Every failure of the stream ends the
// session quietly, after the reply it still owes when there is one and
// anyone left to read it; only a peer that lets the deadline pass is logged.
template <class Stream>
[[nodiscard]] boost::asio::awaitable<void> serve_session(
    Stream stream, RpcHandler handler, std::chrono::milliseconds request_timeout) {
  namespace http = boost::beast::http;
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(max_body_bytes);
    session_detail::arm_deadline(stream, request_timeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error == boost::beast::error::timeout) {
      // The stream has closed the connection already; nothing to answer on.
      spdlog::warn("closed a connection that sent no whole request within {} ms",
                   request_timeout.count());
      co_return;
    }
    if (read_error) {
      if (auto reply = respond_to_read_error(read_error)) {
        session_detail::arm_deadline(stream, request_timeout);
        co_await http::async_write(stream, *reply, use_tuple);
      }
      break;
    }
    auto reply = respond(parser.get(), handler);
    session_detail::arm_deadline(stream, request_timeout);
    auto [write_error, written] = co_await http::async_write(stream, reply, use_tuple);
    if (write_error || !reply.keep_alive())
      break;
  }
  session_detail::shut_down_send(stream);
}

}  // namespace kelo_proc_dev
