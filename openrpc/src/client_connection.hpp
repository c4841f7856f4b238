// HTTP/1.1 over one connected Unix-domain stream, split in two halves: the
// request handle that an exchange keeps, and the connection that
// drive_connection runs as a task of its own. The halves share nothing but
// the two channels of `Channels`, so they may run on different threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <string>

namespace openrpc::detail {

using UnixSocket = boost::asio::local::stream_protocol::socket;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// One piece of the reply, from the driver to the exchange. The first piece
// carries the status of the final response head (interim 1xx heads never
// reach the exchange) and whatever body bytes arrived with it; `last` marks
// the end of the body. An error travels beside a piece as its error code.
struct ReplyPart {
  unsigned status = 0;
  std::string bytes;
  bool last = false;
};

// The two channels between one exchange and its driver.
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

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Request)> requests;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ReplyPart)> replies;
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
  // exchange (a time limit): closing both ends the wait of send_request or
  // read_frame with a channel error, and lets the driver end.
  [[nodiscard]] const std::shared_ptr<Channels>& channels() const noexcept { return channels_; }

 private:
  std::shared_ptr<Channels> channels_;
  // The piece that came with the head, until read_frame hands it out.
  std::optional<ReplyPart> pending_;
  boost::system::error_code pending_error_;
  bool ended_ = false;
};

// The driver's half: the socket, and the channels to the handle.
struct ClientConnection {
  UnixSocket socket;
  std::shared_ptr<Channels> channels;
};

struct ClientParts {
  RequestHandle handle;
  ClientConnection connection;
};

// Sets HTTP/1.1 up on a connected stream, with default settings.
[[nodiscard]] boost::system::result<ClientParts> handshake(UnixSocket socket);

// Runs the connection to its end: writes the one submitted request, hands the
// reply back piece by piece, half-closes the socket once the reply is whole
// (or the handle is released before), and ends when the handle is released.
// An error that no exchange could take is written to stderr as one line.
// Meant to be spawned detached, on the exchange's strand.
[[nodiscard]] boost::asio::awaitable<void> drive_connection(ClientConnection connection);

}  // namespace openrpc::detail
