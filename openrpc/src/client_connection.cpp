#include "client_connection.hpp"

#include "error_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <stdio.h>

#include <algorithm>

namespace openrpc::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Body frames are read into buffers of at most this size; a reply whose
// length is announced and smaller arrives as one frame of exactly its size.
constexpr std::size_t max_frame_size = std::size_t{1} << 20;
constexpr std::size_t unknown_length_frame_size = std::size_t{16} << 10;

using Parser = http::response_parser<http::buffer_body>;

// Interim heads (100 Continue, 103 Early Hints, ...) precede the final one
// and are skipped. 101 is final: it would switch protocols, which this client
// never asks for, so it is reported like any other status outside 2xx.
bool is_interim(unsigned status) {
  return status >= 100 && status < 200 && status != 101;
}

// g++ 12 sees the optional that Beast returns as possibly uninitialized once
// this is inlined into a coroutine; it never is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::size_t frame_size(const Parser& parser) {
  if (const auto remaining = parser.content_length_remaining()) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, max_frame_size));
  }
  return unknown_length_frame_size;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Runs a synchronous Beast step on the non-blocking socket and waits for the
// socket whenever the step would block; the parser or serializer keeps the
// step's progress, so it simply goes on. Most steps finish without a wait,
// and a step that needs none costs no trip through the scheduler.
template <class Step>
asio::awaitable<error_code> step_until_done(UnixSocket& socket, UnixSocket::wait_type wait,
                                            Step step) {
  for (;;) {
    error_code ec;
    step(ec);
    if (!would_block(ec)) {
      co_return ec;
    }
    if (auto [waited] = co_await socket.async_wait(wait, use_tuple); waited) {
      co_return waited;
    }
  }
}

// Reads body bytes into the frame; a full frame is not a failure: it goes
// out and the next one continues the body.
void read_body_step(UnixSocket& socket, boost::beast::flat_buffer& buffer, Parser& parser,
                    error_code& ec) {
  http::read(socket, buffer, parser, ec);
  if (ec == http::error::need_buffer) {
    ec = {};
  }
}

enum class FrameWait { for_more, no };

// Reads the next body frame into `frame`; the parser says whether it was the
// last one. Without waiting, the frame holds what has already arrived.
asio::awaitable<error_code> read_frame(UnixSocket& socket, boost::beast::flat_buffer& buffer,
                                       Parser& parser, std::string& frame, FrameWait wait) {
  if (parser.is_done()) {
    co_return error_code{};
  }
  const auto size = frame_size(parser);
  frame.resize(size);
  auto& body = parser.get().body();
  body.data = frame.data();
  body.size = size;
  error_code ec;
  if (wait == FrameWait::for_more) {
    ec = co_await step_until_done(socket, UnixSocket::wait_read, [&](error_code& step_ec) {
      read_body_step(socket, buffer, parser, step_ec);
    });
  } else if (read_body_step(socket, buffer, parser, ec); would_block(ec)) {
    ec = {};
  }
  frame.resize(size - body.size);
  co_return ec;
}

// Hands one reply piece to the exchange; false once the handle is released.
asio::awaitable<bool> hand_over(Channels& channels, error_code ec, ReplyPart part) {
  if (channels.replies.try_send(ec, std::move(part))) {
    co_return true;
  }
  auto [closed] = co_await channels.replies.async_send(ec, std::move(part), use_tuple);
  co_return !closed;
}

// Hands over the error that ended the connection before a response head.
// (The empty piece is made here: g++ 12 miscopies a braced temporary passed
// by value to a coroutine.)
asio::awaitable<void> hand_over_failure(Channels& channels, error_code ec) {
  ReplyPart nothing;
  co_await hand_over(channels, ec, std::move(nothing));
}

// How the connection ends: the first error that no exchange took, and
// whether the write side is shut down yet.
struct Ending {
  error_code unreported;
  bool half_closed = false;

  void note(error_code ec) {
    if (!unreported) {
      unreported = ec;
    }
  }

  void half_close(UnixSocket& socket) {
    if (!half_closed) {
      half_closed = true;
      error_code ec;
      socket.shutdown(UnixSocket::shutdown_send, ec);
      note(ec);
    }
  }
};

// The part of the driver's life that belongs to the exchange: write the
// request, read the reply and hand it over. Every error on the way goes to
// the exchange. Bytes left over after the final response are the peer talking
// out of turn: no exchange can take that, so `ending` keeps it.
//
// Once the response is whole the connection can serve nothing more (a handle
// submits one request), so its write side is shut down at once rather than
// when the handle goes: the peer sees the end of the request stream as soon
// as it could, and a peer that waits for it before closing is not held up by
// the scheduling of the exchange's release.
asio::awaitable<void> serve(UnixSocket& socket, Channels& channels, Request request,
                            Ending& ending) {
  // Released handles cancel this task; the awaits below then report it as an
  // error code instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);

  http::serializer<true, http::string_body> serializer(request);
  if (auto ec = co_await step_until_done(
          socket, UnixSocket::wait_write,
          [&](error_code& step_ec) { http::write(socket, serializer, step_ec); });
      ec) {
    co_await hand_over_failure(channels, ec);
    co_return;
  }

  boost::beast::flat_buffer buffer;
  std::optional<Parser> parser;
  do {
    parser.emplace();
    parser->body_limit(boost::none);
    if (auto ec = co_await step_until_done(
            socket, UnixSocket::wait_read,
            [&](error_code& step_ec) { http::read_header(socket, buffer, *parser, step_ec); });
        ec) {
      co_await hand_over_failure(channels, ec);
      co_return;
    }
  } while (is_interim(parser->get().result_int()));

  unsigned status = parser->get().result_int();
  for (;;) {
    ReplyPart part;
    part.status = status;
    // The head goes to the exchange at once, with the body bytes that came
    // with it; later frames are waited for.
    const auto ec = co_await read_frame(socket, buffer, *parser, part.bytes,
                                        status != 0 ? FrameWait::no : FrameWait::for_more);
    const bool last = !ec && parser->is_done();
    part.last = last;
    if (last) {
      if (buffer.size() != 0) {
        ending.note(HttpClientError::unexpected_bytes);
      }
      ending.half_close(socket);
    }
    if (!co_await hand_over(channels, ec, std::move(part)) || ec || last) {
      co_return;
    }
    status = 0;
  }
}

// Completes once the exchange has released its handle. The handle never
// submits a second request, so anything received here is dropped too.
asio::awaitable<void> released(Channels& channels) {
  for (;;) {
    if (auto [ec, request] = co_await channels.requests.async_receive(use_tuple); ec) {
      co_return;
    }
  }
}

// Straight to stderr under its lock, in one write: the users of the
// transport install no logging, and the line must not interleave.
void report(const error_code& ec) {
  const auto line = fmt::format("OpenRPC transport: connection error: {}\n", error_text(ec));
  ::flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
}

}  // namespace

RequestHandle::~RequestHandle() {
  if (channels_) {
    channels_->requests.close();
    channels_->replies.close();
  }
}

asio::awaitable<boost::system::result<unsigned>> RequestHandle::send_request(Request request) {
  if (!channels_->requests.try_send(error_code{}, std::move(request))) {
    co_return error_code{asio::experimental::channel_errc::channel_closed};
  }
  auto [ec, part] = co_await channels_->replies.async_receive(use_tuple);
  if (part.status == 0) {
    co_return ec ? ec : error_code{asio::experimental::channel_errc::channel_closed};
  }
  const unsigned status = part.status;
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
  if (!pending_) {
    co_return std::nullopt;
  }
  ended_ = pending_->last;
  std::optional<std::string> frame = std::move(pending_->bytes);
  pending_.reset();
  co_return frame;
}

boost::system::result<ClientParts> handshake(UnixSocket socket) {
  if (!socket.is_open()) {
    return error_code{asio::error::bad_descriptor};
  }
  // The driver works the socket with synchronous steps that must not block.
  if (!socket.non_blocking()) {
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
      return ec;
    }
  }
  auto channels = std::make_shared<Channels>(socket.get_executor());
  return ClientParts{RequestHandle(channels), ClientConnection{std::move(socket), channels}};
}

asio::awaitable<void> drive_connection(ClientConnection connection) {
  using namespace asio::experimental::awaitable_operators;
  auto& [socket, channels] = connection;

  Ending ending;
  if (auto [closed, request] = co_await channels->requests.async_receive(use_tuple); !closed) {
    co_await (serve(socket, *channels, std::move(request), ending) || released(*channels));
    co_await released(*channels);
  }
  ending.half_close(socket);
  if (ending.unreported) {
    report(ending.unreported);
  }
}

}  // namespace openrpc::detail
