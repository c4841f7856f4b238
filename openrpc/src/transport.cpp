#include "exchange.hpp"
#include "peer_check.hpp"
#include <openrpc/connection_placement.hpp>
#include <openrpc/forwarded_cancellation.hpp>
#include <openrpc/transport.hpp>
#include <openrpc/utf8.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace openrpc {

OpenRpcTransport::OpenRpcTransport(OpenRpcTransport&& other) noexcept
    : socket_path_(std::move(other.socket_path_)),
      endpoint_path_(std::move(other.endpoint_path_)),
      next_id_(other.next_id_.load()) {}

OpenRpcTransport& OpenRpcTransport::operator=(OpenRpcTransport&& other) noexcept {
  socket_path_ = std::move(other.socket_path_);
  endpoint_path_ = std::move(other.endpoint_path_);
  next_id_.store(other.next_id_.load());
  return *this;
}

boost::asio::awaitable<RpcResult<OpenRpcTransport>> OpenRpcTransport::connect(
    std::string socket_path) {
  auto probe = detail::connect_unix(co_await boost::asio::this_coro::executor, socket_path);
  if (!probe) {
    co_return detail::connect_failed(socket_path, probe.error());
  }
  if (auto refused = detail::refuse_untrusted_peer(*probe, socket_path))
    co_return std::move(*refused);
  // Closed at once, without a byte: the peer sees a connection come and go.
  boost::system::error_code ignored;
  probe->close(ignored);
  co_return OpenRpcTransport(std::move(socket_path));
}

boost::asio::awaitable<RpcResult<std::string>> OpenRpcTransport::send(
    std::string request, ReplyDeadline deadline) const {
  const auto started = detail::Clock::now();
  // A cancellation ends the exchange with its error, never with an
  // exception at the wait for it; the awaiting coroutine's own setting is
  // given back once the exchange is over.
  const bool throws_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // The exchange runs on an executor of its own, and its driver on the same
  // one; where that is, the context of the call decides.
  const PlacedConnection connection(co_await boost::asio::this_coro::executor);
  // A cancellation of the awaiting call reaches the exchange (see
  // forwarded_cancellation.hpp for why not through co_spawn's own handler).
  const auto cancelled_by = (co_await boost::asio::this_coro::cancellation_state).slot();
  auto body = co_await boost::asio::co_spawn(
      connection.executor(),
      detail::exchange(socket_path_, endpoint_path_, std::move(request), deadline, started),
      boost::asio::bind_cancellation_slot(forward_cancellation(cancelled_by, connection.executor()),
                                          boost::asio::use_awaitable));
  co_await boost::asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  if (!body) {
    co_return std::move(body);
  }
  if (const auto invalid = utf8::first_invalid(*body)) {
    co_return RpcError{RpcError::Deserialization{
        fmt::format("Response is not valid UTF-8: {}", utf8::describe(*invalid)),
        ClientError::reply_not_utf8}};
  }
  co_return std::move(body);
}

}  // namespace openrpc
