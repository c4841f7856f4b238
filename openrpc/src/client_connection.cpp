#include "client_connection.hpp"

#include "http_client_error.hpp"
#include <kelo_log/stream.hpp>
#include <openrpc/error_text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace openrpc::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using driver::use_tuple;

namespace driver {

// g++ 12 sees the optional that Beast returns as possibly uninitialized once
// this is inlined into a coroutine; it never is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::size_t frame_size(const Parser& parser) {
  if (const auto remaining = parser.content_length_remaining())
    return static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, max_frame_size));
  return unknown_length_frame_size;
}
std::optional<std::uint64_t> content_length(const Parser& parser) {
  if (const auto length = parser.content_length())
    return *length;
  return std::nullopt;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void offer_frame(Parser& parser, std::string& frame) {
  frame.resize(frame_size(parser));
  auto& body = parser.get().body();
  body.data = frame.data();
  body.size = frame.size();
}

error_code take_buffered(boost::beast::flat_buffer& buffer, Parser& parser, std::string& frame) {
  namespace http = boost::beast::http;
  if (parser.is_done()) {
    frame.clear();
    return {};
  }
  offer_frame(parser, frame);
  const auto size = frame.size();
  error_code ec;
  while (buffer.size() != 0 && !parser.is_done()) {
    const auto used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    // A full frame, or bytes that end inside a chunk's framing: the rest is
    // read with the next frame.
    if (ec == http::error::need_buffer || ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0)
      break;
  }
  frame.resize(size - parser.get().body().size);
  return ec;
}

asio::awaitable<bool> hand_over(Channels& channels, error_code ec, ReplyPart part) {
  if (channels.replies.try_send(ec, std::move(part)))
    co_return true;
  // try_send takes its arguments only when it succeeds: `part` is whole here.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  auto [closed] = co_await channels.replies.async_send(ec, std::move(part), use_tuple);
  co_return !closed;
}

// (The empty piece is made here: g++ 12 miscopies a braced temporary passed
// by value to a coroutine.)
asio::awaitable<void> hand_over_failure(Channels& channels, error_code ec) {
  ReplyPart nothing;
  co_await hand_over(channels, ec, std::move(nothing));
}

asio::awaitable<void> released(Channels& channels) {
  for (;;) {
    if (auto [ec, request] = co_await channels.requests.async_receive(use_tuple); ec)
      co_return;
  }
}

}  // namespace driver

// Straight to stderr in one whole write: the users of the transport install
// no logging, and the line must not interleave. A failed write ends the
// report; nothing else is left to tell.
void report_connection_error(const error_code& ec) {
  const auto line = fmt::format("OpenRPC transport: connection error: {}\n", error_text(ec));
  static_cast<void>(kelo_log::write_whole(stderr, line));
}

RequestHandle::~RequestHandle() {
  if (channels_)
    channels_->release();
}

asio::awaitable<boost::system::result<unsigned>> RequestHandle::send_request(Request request) {
  if (!channels_->requests.try_send(error_code{}, std::move(request)))
    co_return error_code{asio::experimental::channel_errc::channel_closed};
  auto [ec, part] = co_await channels_->replies.async_receive(use_tuple);
  if (part.status == 0)
    co_return ec ? ec : error_code{asio::experimental::channel_errc::channel_closed};
  const unsigned status = part.status;
  content_length_ = part.content_length;
  pending_error_ = ec;
  pending_ = std::move(part);
  co_return status;
}

asio::awaitable<boost::system::result<std::optional<std::string>>> RequestHandle::read_frame() {
  if (!pending_ && !ended_) {
    auto [ec, part] = co_await channels_->replies.async_receive(use_tuple);
    pending_error_ = ec;
    pending_ = std::move(part);
  }
  if (pending_error_) {
    ended_ = true;
    pending_.reset();
    co_return pending_error_;
  }
  if (!pending_)
    co_return std::nullopt;
  ended_ = pending_->last;
  std::optional<std::string> frame = std::move(pending_->bytes);
  pending_.reset();
  co_return frame;
}

}  // namespace openrpc::detail
