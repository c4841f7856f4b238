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
