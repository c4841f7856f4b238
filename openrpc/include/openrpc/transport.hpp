// The transport of the process-manager client: one JSON-RPC exchange carried
// as one HTTP/1.1 POST over a fresh Unix-domain socket connection. It never
// looks inside requests or replies; the JSON-RPC layer (call.hpp) does.
#pragma once

#include <openrpc/rpc_error.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace openrpc {

// The time by which one exchange must have the peer's whole reply, or none
// for no limit. The transport sets none of its own: how long is too long is
// the caller's promise to its user, not the transport's.
//
// A deadline made by within(length) keeps that length, and the texts of a
// call that misses it name exactly it ("no response within 1s"), however
// late the call starts. One made from a bare time point knows no length: its
// texts name what remained of it when the call began. Implicit from a time
// point, an optional one and std::nullopt, so that a caller passes any of
// them where a deadline is asked for.
class ReplyDeadline {
 public:
  using clock = std::chrono::steady_clock;

  // No limit.
  constexpr ReplyDeadline() noexcept = default;
  constexpr ReplyDeadline(std::nullopt_t) noexcept {}
  // Of any precision the clock's own converts from without loss, as
  // std::optional took them.
  template <class Duration>
  requires std::convertible_to<std::chrono::time_point<clock, Duration>, clock::time_point>
  constexpr ReplyDeadline(std::chrono::time_point<clock, Duration> at) noexcept : at_(at) {}
  template <class Duration>
  requires std::convertible_to<std::chrono::time_point<clock, Duration>, clock::time_point>
  constexpr ReplyDeadline(std::optional<std::chrono::time_point<clock, Duration>> at) noexcept
      : at_(at) {}

  // `length` from now. A length beyond the last time the clock can hold is
  // no limit, since nothing could wait that long.
  [[nodiscard]] static ReplyDeadline within(clock::duration length) noexcept {
    const auto now = clock::now();
    if (length > clock::time_point::max() - now)
      return {};
    ReplyDeadline deadline(now + length);
    deadline.length_ = length;
    return deadline;
  }

  [[nodiscard]] constexpr bool has_value() const noexcept { return at_.has_value(); }
  [[nodiscard]] constexpr explicit operator bool() const noexcept { return has_value(); }
  // The time point, as std::optional's: only when there is a limit.
  [[nodiscard]] constexpr clock::time_point operator*() const noexcept { return *at_; }
  // The length it was made with, when within made it.
  [[nodiscard]] constexpr std::optional<clock::duration> length() const noexcept { return length_; }

 private:
  std::optional<clock::time_point> at_;
  std::optional<clock::duration> length_;
};

// The largest reply body taken in. Far above any real reply (a status is a
// few hundred bytes), and what bounds the client's memory against a peer
// that streams a body for ever: past it the exchange fails.
inline constexpr std::size_t max_reply_body_size = std::size_t{16} << 20;

class OpenRpcTransport {
 public:
  // Probes the socket with one connection that is opened and closed without a
  // byte, so that an absent peer is reported before any call is made.
  [[nodiscard]] static boost::asio::awaitable<RpcResult<OpenRpcTransport>> connect(
      std::string socket_path);

  // One exchange on its own connection; returns the reply body as UTF-8 text.
  // Safe to run any number of times at once on one transport. With a
  // deadline, a peer that has not sent the whole reply by then fails the
  // exchange as a Transport error naming the time it was given ("no response
  // within 15s", or "the reply did not complete within 15s" once the head is
  // in; see ReplyDeadline for which time that is); by default there is none.
  // A body larger than max_reply_body_size fails it too.
  [[nodiscard]] boost::asio::awaitable<RpcResult<std::string>> send(
      std::string request, ReplyDeadline deadline = std::nullopt) const;

  OpenRpcTransport(OpenRpcTransport&& other) noexcept;
  OpenRpcTransport& operator=(OpenRpcTransport&& other) noexcept;

  // The socket as given to connect; every connection goes there.
  [[nodiscard]] const std::string& socket_path() const noexcept { return socket_path_; }
  // The request target of every call.
  [[nodiscard]] const std::string& endpoint_path() const noexcept { return endpoint_path_; }

  // Takes a request id for the JSON-RPC layer: 1 first, never one twice,
  // whether or not the call that took it succeeds.
  [[nodiscard]] std::uint64_t take_id() const noexcept {
    // Ids need only be unique, so the counter needs no ordering with other data.
    return next_id_.fetch_add(1, std::memory_order_relaxed);
  }
  // The id that the next call will take.
  [[nodiscard]] std::uint64_t next_id() const noexcept { return next_id_.load(); }

 private:
  explicit OpenRpcTransport(std::string path) : socket_path_(std::move(path)) {}

  std::string socket_path_;
  std::string endpoint_path_ = "/rpc";
  // Mutable because concurrent calls share the transport by const reference
  // and the counter is the only state they change.
  mutable std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace openrpc
