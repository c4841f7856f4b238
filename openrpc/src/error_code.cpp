#include <openrpc/error_code.hpp>

#include <boost/system/errc.hpp>

#include <fmt/format.h>

#include <climits>
#include <string>

namespace openrpc {
namespace {

// error_category has a protected non-virtual destructor by design: categories
// are never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ErrorCategory final : public boost::system::error_category {
 public:
  // A fixed identity, so that two copies of the library in one program (a
  // static archive linked twice) still compare their codes equal.
  constexpr ErrorCategory() noexcept : error_category(0x6b656c6f6f727063) {}

  [[nodiscard]] const char* name() const noexcept override { return "openrpc"; }

  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<CallError>(value)) {
      case CallError::connect:
        return "cannot connect";
      case CallError::encoding:
        return "request cannot be encoded";
      case CallError::transport:
        return "HTTP exchange failed";
      case CallError::timeout:
        return "no whole reply by the deadline";
      case CallError::cancelled:
        return "call cancelled";
      case CallError::decoding:
        return "reply cannot be decoded";
      case CallError::rpc:
        return "JSON-RPC error";
    }
    return fmt::format("openrpc error {}", value);
  }

  [[nodiscard]] boost::system::error_condition default_error_condition(
      int value) const noexcept override {
    switch (static_cast<CallError>(value)) {
      case CallError::timeout:
        return boost::system::errc::timed_out;
      case CallError::cancelled:
        return boost::system::errc::operation_canceled;
      default:
        return {value, *this};
    }
  }
};

class ClientCategory final : public boost::system::error_category {
 public:
  constexpr ClientCategory() noexcept : error_category(0x6b656c6f6f727065) {}

  [[nodiscard]] const char* name() const noexcept override { return "openrpc.client"; }

  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<ClientError>(value)) {
      case ClientError::untrusted_peer:
        return "the socket is served by another user";
    }
    return fmt::format("openrpc client error {}", value);
  }

  [[nodiscard]] boost::system::error_condition default_error_condition(
      int value) const noexcept override {
    if (static_cast<ClientError>(value) == ClientError::untrusted_peer)
      return boost::system::errc::permission_denied;
    return {value, *this};
  }
};

class RpcCategory final : public boost::system::error_category {
 public:
  constexpr RpcCategory() noexcept : error_category(0x6b656c6f6f727064) {}

  [[nodiscard]] const char* name() const noexcept override { return "openrpc.rpc"; }

  [[nodiscard]] std::string message(int value) const override {
    switch (value) {
      case -32700:
        return "parse error";
      case -32600:
        return "invalid request";
      case -32601:
        return "method not found";
      case -32602:
        return "invalid params";
      case -32603:
        return "internal error";
      default:
        break;
    }
    if (value >= -32099 && value <= -32000)
      return fmt::format("server error {}", value);
    return fmt::format("error code {}", value);
  }
};

#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& error_category() noexcept {
  static const ErrorCategory instance;
  return instance;
}

boost::system::error_code make_error_code(CallError value) noexcept {
  return {static_cast<int>(value), error_category()};
}

const boost::system::error_category& client_category() noexcept {
  static const ClientCategory instance;
  return instance;
}

boost::system::error_code make_error_code(ClientError value) noexcept {
  return {static_cast<int>(value), client_category()};
}

const boost::system::error_category& rpc_category() noexcept {
  static const RpcCategory instance;
  return instance;
}

boost::system::error_code make_rpc_error_code(std::int64_t code) noexcept {
  if (code == 0 || code < INT_MIN || code > INT_MAX)
    return make_error_code(CallError::rpc);
  return {static_cast<int>(code), rpc_category()};
}

}  // namespace openrpc
