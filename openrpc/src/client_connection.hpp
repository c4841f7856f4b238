// HTTP/1.1 over one connected stream, split in two halves: the request
// handle that an exchange keeps, and the connection that drive_connection
// runs as a task of its own. The halves share nothing but the two channels of
// `Channels`, and both run on the connection's strand. The driver is generic
// over its stream, so that tests can make each of its steps fail in turn.
#pragma once

#include "http_client_error.hpp"
#include "reply_parser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace openrpc::detail {

using UnixSocket = boost::asio::local::stream_protocol::socket;
// A request as its wire bytes, head and body (see build_request).
using Request = std::string;

// One piece of the reply, from the driver to the exchange. The first piece
// carries the status of the final response head (interim 1xx heads never
// reach the exchange) and whatever body bytes arrived with it; `last` marks
// the end of the body, and the body's announced length when it has one. An
// error travels beside a piece as its error code.
struct ReplyPart {
  unsigned status = 0;
  std::string bytes;
  bool last = false;
  std::optional<std::uint64_t> content_length;
};

// The two channels between one exchange and its driver. Both sides run on
// the connection's strand, so the channels need no locking of their own.
//
// `requests`: the exchange sends its one request and the driver receives it;
// capacity 1, so submitting never waits. `replies`: the driver sends the reply
// pieces, or the error that ended them, and the exchange receives them;
// capacity 1, so the driver reads at most one piece ahead of the exchange.
// Only the exchange closes them, by releasing its handle; the driver takes
// `requests` being closed as the signal to stop serving the exchange,
// half-close the socket and end. Pending operations on a closed channel fail
// with a channel error; nothing else ends them.
struct Channels {
  explicit Channels(const boost::asio::any_io_executor& executor)
      : requests(executor, 1), replies(executor, 1) {}

  // Ends the exchange's part in the connection: the exchange's waits end with
  // a channel error, and so does every hand-over of the driver; a read or
  // write that the driver has pending on the stream is cancelled, so that
  // the driver ends as soon as it runs again.
  void release() {
    // Replies first: the exchange's wait must end before the driver, seeing
    // the release, can hand over what it was reading as a reply.
    replies.close();
    requests.close();
    // Closing completes the waits to receive, not a driver's wait to send a
    // piece that the exchange no longer takes; cancelling ends that too.
    replies.cancel();
    if (cancel_stream != nullptr)
      cancel_stream(stream);
  }

  boost::asio::experimental::channel<void(boost::system::error_code, Request)> requests;
  boost::asio::experimental::channel<void(boost::system::error_code, ReplyPart)> replies;
  // The driver's stream while it serves the exchange, and how to cancel what
  // is pending on it; set and cleared by the driver.
  void (*cancel_stream)(void* stream) = nullptr;
  void* stream = nullptr;
};

// The exchange's half: submit one request, then read the reply. Destroying
// the handle releases it, which lets the driver close the connection.
class RequestHandle {
 public:
  explicit RequestHandle(std::shared_ptr<Channels> channels) : channels_(std::move(channels)) {}
  RequestHandle(RequestHandle&&) noexcept = default;
  RequestHandle& operator=(RequestHandle&&) = delete;
  ~RequestHandle();

  // Submits the request and waits for the final response head. Returns its
  // status, or the error that ended the connection before a head arrived.
  [[nodiscard]] boost::asio::awaitable<boost::system::result<unsigned>> send_request(
      Request request);

  // The next frame of the response body, or nothing once the body has ended.
  [[nodiscard]] boost::asio::awaitable<boost::system::result<std::optional<std::string>>>
  read_frame();

  // The channels, for a caller that must release the handle from outside the
  // exchange (a time limit): Channels::release ends the wait of send_request
  // or read_frame with a channel error, and lets the driver end.
  [[nodiscard]] const std::shared_ptr<Channels>& channels() const noexcept { return channels_; }

  // The body length that the response head announced, once send_request has
  // returned a status; nothing for a body delimited otherwise.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const noexcept {
    return content_length_;
  }

 private:
  std::shared_ptr<Channels> channels_;
  std::optional<std::uint64_t> content_length_;
  // The piece that came with the head, until read_frame hands it out.
  std::optional<ReplyPart> pending_;
  boost::system::error_code pending_error_;
  bool ended_ = false;
};

// The driver's half: the stream, and the channels to the handle.
template <class Stream>
struct ClientConnection {
  Stream stream;
  std::shared_ptr<Channels> channels;
};

template <class Stream>
struct ClientParts {
  RequestHandle handle;
  ClientConnection<Stream> connection;
};

// Sets HTTP/1.1 up on a connected stream, with default settings. The
// channels take the stream's executor, which must be the connection's strand.
template <class Stream>
[[nodiscard]] boost::system::result<ClientParts<Stream>> handshake(Stream stream) {
  if constexpr (requires { stream.is_open(); }) {
    if (!stream.is_open())
      return boost::system::error_code{boost::asio::error::bad_descriptor};
  }
  auto channels = std::make_shared<Channels>(stream.get_executor());
  return ClientParts<Stream>{RequestHandle(channels),
                             ClientConnection<Stream>{std::move(stream), channels}};
}

// Writes "OpenRPC transport: connection error: {}" to stderr as one line.
void report_connection_error(const boost::system::error_code& ec);

namespace driver {

namespace asio = boost::asio;
using boost::system::error_code;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Body frames are read into buffers of at most this size; a reply whose
// length is announced and smaller arrives as one frame of exactly its size.
inline constexpr std::size_t max_frame_size = std::size_t{1} << 20;
inline constexpr std::size_t unknown_length_frame_size = std::size_t{16} << 10;

// What one read asks of the stream.
inline constexpr std::size_t read_size = std::size_t{16} << 10;

// The most body bytes the next frame takes: what is left of an announced
// length, up to max_frame_size, or unknown_length_frame_size.
[[nodiscard]] inline std::size_t frame_size(const ReplyParser& parser) {
  if (const auto remaining = parser.remaining())
    return static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, max_frame_size));
  return unknown_length_frame_size;
}

// A stream without a half-close (an in-memory test stream) ends its remote
// side instead, which is what the peer of a half-close sees.
template <class Stream>
[[nodiscard]] error_code shut_down_send(Stream& stream) {
  error_code ec;
  if constexpr (requires { stream.shutdown(Stream::shutdown_send, ec); })
    stream.shutdown(Stream::shutdown_send, ec);
  else
    stream.close_remote();
  return ec;
}

// How the connection ends: the first error that no exchange took, and
// whether the write side is shut down yet.
struct Ending {
  error_code unreported;
  bool half_closed = false;

  void note(error_code ec) {
    if (!unreported)
      unreported = ec;
  }

  template <class Stream>
  void half_close(Stream& stream) {
    if (!half_closed) {
      half_closed = true;
      note(shut_down_send(stream));
    }
  }
};

// Offers the parser what is buffered, taking body bytes into `frame` up to
// `limit` of them; what it uses leaves the buffer.
[[nodiscard]] inline error_code parse_buffered(boost::beast::flat_buffer& buffer,
                                               ReplyParser& parser, std::string& frame,
                                               std::size_t limit) {
  error_code ec;
  const auto data = buffer.data();
  const auto used = parser.put(std::string_view(static_cast<const char*>(data.data()), data.size()),
                               frame, limit - frame.size(), ec);
  buffer.consume(used);
  return ec;
}

// Reads what the stream has into the buffer. The end of the stream is the
// parser's to judge: it ends a body delimited by closing, and cuts short
// anything else.
template <class Stream>
[[nodiscard]] asio::awaitable<error_code> read_more(Stream& stream,
                                                    boost::beast::flat_buffer& buffer,
                                                    ReplyParser& parser) {
  auto [ec, read] = co_await stream.async_read_some(buffer.prepare(read_size), use_tuple);
  buffer.commit(read);
  if (ec == asio::error::eof)
    ec = parser.put_eof(buffer.size());
  co_return ec;
}

// A peer that answers before it has read the request (a refusal) and closes
// makes the write fail; its answer is still there to be read.
[[nodiscard]] inline bool peer_may_have_answered(const error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

// A status line must carry a code from 100 up: "000" is three digits, which
// the parser takes, but no status.
[[nodiscard]] inline bool is_malformed_status(unsigned status) {
  return status < 100;
}

// Hands one reply piece to the exchange; false once the handle is released.
[[nodiscard]] asio::awaitable<bool> hand_over(Channels& channels, error_code ec, ReplyPart part);

// Hands over the error that ended the connection before a response head.
[[nodiscard]] asio::awaitable<void> hand_over_failure(Channels& channels, error_code ec);

// Completes once the exchange has released its handle. The handle never
// submits a second request, so anything received here is dropped too.
[[nodiscard]] asio::awaitable<void> released(Channels& channels);

// Lets a release cancel what the driver has pending on `stream` for as long
// as this lives: the driver's frame, and the stream in it, may go first when
// the runtime shuts down.
template <class Stream>
class CancelOnRelease {
 public:
  CancelOnRelease(Channels& channels, Stream& stream) : channels_(channels) {
    channels_.stream = &stream;
    channels_.cancel_stream = [](void* target) {
      // An in-memory test stream cancels nothing: closing it ends what is
      // pending on it.
      if constexpr (requires(Stream & s, error_code & ec) { s.cancel(ec); }) {
        error_code ignored;
        static_cast<Stream*>(target)->cancel(ignored);
      } else {
        static_cast<Stream*>(target)->close();
      }
    };
  }
  CancelOnRelease(const CancelOnRelease&) = delete;
  CancelOnRelease& operator=(const CancelOnRelease&) = delete;
  ~CancelOnRelease() {
    channels_.cancel_stream = nullptr;
    channels_.stream = nullptr;
  }

 private:
  Channels& channels_;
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
template <class Stream>
asio::awaitable<void> serve(Stream& stream, Channels& channels, Request request, Ending& ending) {
  auto [write_failed, written] =
      co_await asio::async_write(stream, asio::buffer(request), use_tuple);
  if (write_failed && !peer_may_have_answered(write_failed)) {
    co_await hand_over_failure(channels, write_failed);
    co_return;
  }

  // The size limit on the body is the exchange's, which counts the frames.
  boost::beast::flat_buffer buffer;
  ReplyParser parser;
  std::string none;
  for (;;) {
    auto ec = parse_buffered(buffer, parser, none, 0);
    if (!ec && !parser.head_done())
      ec = co_await read_more(stream, buffer, parser);
    if (ec) {
      // Without an answer, the failed write is what went wrong.
      co_await hand_over_failure(channels, write_failed ? write_failed : ec);
      co_return;
    }
    if (parser.head_done())
      break;
  }

  // The first piece carries the status with the body bytes that came with
  // the head, so that the head reaches the exchange as soon as it is in;
  // every later piece is a frame filled as far as it goes.
  unsigned status = parser.status();
  if (is_malformed_status(status)) {
    co_await hand_over_failure(channels, boost::beast::http::error::bad_status);
    co_return;
  }
  const auto length = parser.content_length();
  for (;;) {
    ReplyPart part;
    part.status = status;
    if (status != 0)
      part.content_length = length;
    const auto limit = frame_size(parser);
    if (parser.remaining())
      part.bytes.reserve(limit);
    auto ec = parse_buffered(buffer, parser, part.bytes, limit);
    while (status == 0 && !ec && !parser.done() && part.bytes.size() < limit) {
      ec = co_await read_more(stream, buffer, parser);
      if (!ec)
        ec = parse_buffered(buffer, parser, part.bytes, limit);
    }
    const bool last = !ec && parser.done();
    part.last = last;
    if (last) {
      if (buffer.size() != 0)
        ending.note(make_error_code(HttpClientError::unexpected_bytes));
      ending.half_close(stream);
    }
    // The exchange is usually waiting: the piece goes over without a wait.
    // try_send takes its arguments only when it succeeds, so a failed one
    // leaves `part` whole for the waiting send.
    if (!channels.replies.try_send(ec, std::move(part)) &&
        !co_await hand_over(channels, ec, std::move(part)))  // NOLINT(bugprone-use-after-move)
      co_return;
    if (ec || last)
      co_return;
    status = 0;
  }
}

}  // namespace driver

// Runs the connection to its end: writes the one submitted request, hands the
// reply back piece by piece, half-closes the stream once the reply is whole
// (or the handle is released before), and ends when the handle is released.
// A release while it serves cancels what it has pending on the stream (see
// Channels::release), so serving ends at its next step. An error that no
// exchange could take is written to stderr as one line. Meant to be spawned
// detached, on the strand of the exchange.
template <class Stream>
[[nodiscard]] boost::asio::awaitable<void> drive_connection(ClientConnection<Stream> connection) {
  auto& [stream, channels] = connection;

  driver::Ending ending;
  if (auto [closed, request] = co_await channels->requests.async_receive(driver::use_tuple);
      !closed) {
    const driver::CancelOnRelease<Stream> cancellable(*channels, stream);
    co_await driver::serve(stream, *channels, std::move(request), ending);
  }
  co_await driver::released(*channels);
  ending.half_close(stream);
  if (ending.unreported)
    report_connection_error(ending.unreported);
}

}  // namespace openrpc::detail
