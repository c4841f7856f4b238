#include "exchange.hpp"

#include "client_connection.hpp"
#include "http_client_error.hpp"
#include "peer_check.hpp"
#include <openrpc/error_text.hpp>
#include <openrpc/printable.hpp>
#include <openrpc/reason_phrase.hpp>
#include <openrpc/utf8.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace openrpc::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Origin form: a path only, and nothing that could end the request line.
bool is_origin_form(std::string_view target) {
  return !target.empty() && target.front() == '/' &&
         std::ranges::all_of(target, [](char c) { return c > ' ' && c < '\x7f'; });
}

std::int64_t whole_ms_up(Clock::duration duration) {
  using std::chrono::milliseconds;
  return std::max(std::chrono::ceil<milliseconds>(duration), milliseconds::zero()).count();
}

std::string ms_text(std::int64_t ms) {
  if (ms % 1000 == 0)
    return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

boost::system::result<UnixSocket> connect_unix(const asio::any_io_executor& executor,
                                               std::string_view path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return error_code(ENAMETOOLONG, boost::system::system_category());
  }
  const asio::local::stream_protocol::endpoint endpoint(path);
  // Close-on-exec, so that no program the caller starts inherits the
  // connection, and non-blocking from the start. A Unix-domain connect never
  // stays in progress: it completes or fails at once. The one case where a
  // blocking connect would wait, a listener whose queue of unaccepted
  // connections is full, fails a non-blocking one with EAGAIN and leaves the
  // socket unconnected; waiting for writability then reports a connection
  // that does not exist (the socket polls writable), so the connect is made
  // directly (not socket.connect, which waits there for writability) and
  // EAGAIN is the failure it is.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    return error_code(errno, boost::system::system_category());
  }
  UnixSocket socket(executor);
  error_code ec;
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    return error_code(errno, boost::system::system_category());
  }
  return socket;
}

RpcError connect_failed(std::string_view path, const error_code& ec) {
  return RpcError{
      RpcError::Connection{fmt::format("Failed to connect to {}: {}", path, error_text(ec)), ec}};
}

std::string deadline_text(const ReplyDeadline& deadline, Clock::time_point started) {
  // A bare time point knows no length: what remained of it is the most its
  // texts can name.
  return ms_text(whole_ms_up(deadline.length() ? *deadline.length() : *deadline - started));
}

boost::system::result<Request> build_request(std::string_view target, std::string_view body) {
  if (!is_origin_form(target)) {
    return error_code(HttpClientError::invalid_target);
  }
  // The head is fixed but for the target and the length: written as it goes
  // on the wire, and the body after it, so that one write sends the whole.
  constexpr std::string_view method = "POST ";
  constexpr std::string_view fields =
      " HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: ";
  constexpr std::string_view head_end = "\r\n\r\n";
  const fmt::format_int length(body.size());
  Request request;
  request.reserve(method.size() + target.size() + fields.size() + length.size() + head_end.size() +
                  body.size());
  request.append(method)
      .append(target)
      .append(fields)
      .append(length.data(), length.size())
      .append(head_end)
      .append(body);
  return request;
}

// A reply deadline: a timer that, once it expires, releases the exchange's
// request handle from outside. The exchange's wait then ends with a channel
// error, the driver ends the connection as for any release, and the exchange
// reports the deadline instead of that error. Releasing instead of cancelling
// the coroutine keeps the exchange on its one way out (no cancellation
// exception, nothing left waiting), and the flag is shared because an expiry
// already queued may run after the exchange has ended.
class DeadlineWatch {
 public:
  DeadlineWatch(const asio::any_io_executor& executor, const RequestHandle& handle,
                ReplyDeadline deadline, Clock::time_point started)
      : deadline_(deadline), started_(started) {
    if (!deadline)
      return;
    expired_ = std::make_shared<std::atomic<bool>>(false);
    timer_.emplace(executor, *deadline);
    timer_->async_wait([channels = handle.channels(), expired = expired_](error_code ec) {
      if (ec)
        return;
      expired->store(true);
      channels->release();
    });
  }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;
  ~DeadlineWatch() {
    if (timer_)
      timer_->cancel();
  }

  // The detail of a failed step, or of the deadline when it was the deadline
  // that ended the step: before the head nothing came; after it, a reply
  // came and was still coming.
  [[nodiscard]] RpcError failure(std::string_view step, const error_code& ec, bool head_in) const {
    if (expired_ && expired_->load()) {
      // The time the call was given, as its texts name it: a caller that
      // gives a call 15 s reads "within 15s", one that gives it 1.2 s
      // "within 1200ms".
      const std::string given = deadline_text(deadline_, started_);
      return RpcError{RpcError::Transport{
          head_in ? fmt::format("{}: the reply did not complete within {}", step, given)
                  : fmt::format("{}: no response within {}", step, given),
          ClientError::timeout}};
    }
    // A cancellation through the call's slot ends the exchange's wait on its
    // channel, and nothing else cancels that wait.
    const bool cancelled =
        ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted;
    return RpcError{
        RpcError::Transport{fmt::format("{}: {}", step, error_text(ec)),
                            cancelled ? error_code(asio::error::operation_aborted) : ec}};
  }

 private:
  ReplyDeadline deadline_;
  Clock::time_point started_;
  std::optional<asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<bool>> expired_;  // made with the timer
};

constexpr std::string_view body_step = "Failed to read response body";

// Carries the end of a connection's driver to its exchange.
using DriverEnded = asio::experimental::channel<void(error_code)>;

RpcError body_too_large() {
  return RpcError{RpcError::Transport{fmt::format("{}: the reply body exceeds the limit of {} MiB",
                                                  body_step, max_reply_body_size >> 20),
                                      ClientError::reply_too_large}};
}

void append_frame(std::string& body, std::string frame, std::optional<std::uint64_t> length) {
  const std::size_t expected = length ? static_cast<std::size_t>(*length) : 0;
  if (body.empty() && frame.size() >= expected) {
    body = std::move(frame);
    return;
  }
  if (body.empty())
    body.reserve(expected);
  const std::size_t needed = body.size() + frame.size();
  if (needed > body.capacity()) {
    // At least doubled, to the next of the limit's halvings, in a block made
    // for it: growing the string itself would double whatever capacity the
    // first frame came with, and could pass the limit by nearly as much again.
    const std::size_t wanted = std::max(needed, 2 * body.capacity());
    std::size_t size = std::max(max_reply_body_size, needed);
    while (size / 2 >= wanted)
      size /= 2;
    std::string grown;
    grown.reserve(size);
    grown.append(body).append(frame);
    body = std::move(grown);
    return;
  }
  body += frame;
}

// The body as a failure status shows it: without the one line break that
// ends a plain-text body (it ends no line of the report), at most
// max_shown_peer_text bytes of it, and invalid UTF-8 replaced. Only that
// much is copied, however large the body.
std::string shown_body(std::string_view body) {
  if (body.ends_with("\r\n")) {
    body.remove_suffix(2);
  } else if (body.ends_with('\n')) {
    body.remove_suffix(1);
  }
  return utf8::decode_lossy(peer_excerpt(body));
}

// The exchange's steps on its handle: build and submit the request, read the
// reply. The handle is released when this ends, on every way out, which is
// what lets the driver close the connection.
asio::awaitable<RpcResult<std::string>> request_reply(RequestHandle handle,
                                                      std::string_view endpoint_path,
                                                      std::string request, ReplyDeadline deadline,
                                                      Clock::time_point started) {
  auto built = build_request(endpoint_path, request);
  if (!built) {
    co_return RpcError{RpcError::Transport{
        fmt::format("Failed to build request: {}", error_text(built.error())), built.error()}};
  }

  const DeadlineWatch watch(co_await asio::this_coro::executor, handle, deadline, started);
  const auto status = co_await handle.send_request(std::move(*built));
  if (!status) {
    co_return watch.failure("Request failed", status.error(), false);
  }

  // Past the limit the exchange fails at once, before the body is read (when
  // its length is announced) or as soon as it grows past it; the driver reads
  // at most one frame ahead, so memory stays near the limit.
  const auto length = handle.content_length();
  if (length && *length > max_reply_body_size) {
    co_return body_too_large();
  }
  std::string body;
  for (;;) {
    auto frame = co_await handle.read_frame();
    if (!frame) {
      co_return watch.failure(body_step, frame.error(), true);
    }
    if (!*frame) {
      break;
    }
    if ((*frame)->size() > max_reply_body_size - body.size()) {
      co_return body_too_large();
    }
    append_frame(body, std::move(**frame), length);
  }

  // Only now that the whole body is in: a failure status is reported with it.
  if (*status < 200 || *status > 299) {
    co_return RpcError{RpcError::Transport{
        fmt::format("HTTP {} from {}: {}", status_text(*status), endpoint_path, shown_body(body)),
        make_http_error_code(*status)}};
  }
  co_return std::move(body);
}

asio::awaitable<RpcResult<std::string>> exchange(std::string_view socket_path,
                                                 std::string_view endpoint_path,
                                                 std::string request, ReplyDeadline deadline,
                                                 Clock::time_point started) {
  // A cancelled call still ends on its one way out: the cancelled wait
  // returns its error and the exchange waits for its driver as always,
  // instead of a cancellation exception at that next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  auto socket = connect_unix(executor, socket_path);
  if (!socket) {
    co_return connect_failed(socket_path, socket.error());
  }
  if (auto refused = refuse_untrusted_peer(*socket, socket_path))
    co_return std::move(*refused);

  auto parts = handshake(std::move(*socket));
  if (!parts) {
    co_return RpcError{RpcError::Connection{
        fmt::format("HTTP handshake failed: {}", error_text(parts.error())), parts.error()}};
  }
  auto& [handle, connection] = *parts;
  // The driver joins the exchange's executor (see send), which never runs
  // two of their handlers at once: their hand-overs then never wait for
  // another thread, and the driver's race of reading against the release of
  // the handle never runs on two threads at once. Its completion comes once
  // its task, and the socket with it, is gone; the exchange waits for that,
  // so that no connection outlives its call and a command of one call after
  // another holds one connection at a time.
  const auto ended = std::make_shared<DriverEnded>(executor, 1);
  asio::co_spawn(executor, drive_connection(std::move(connection)),
                 [ended](const std::exception_ptr&) { ended->try_send(error_code{}); });

  auto reply = co_await request_reply(std::move(handle), endpoint_path, std::move(request),
                                      deadline, started);
  co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return std::move(reply);
}

}  // namespace openrpc::detail
