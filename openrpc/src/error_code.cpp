/*
 * Turns failures into Boost.System codes and sorts them for callers at two levels. Codes come from
 * three categories here: the library's own errors, HTTP statuses and JSON-RPC error numbers;
 * operating-system codes pass through in their own categories. The fourth category serves
 * conditions only: comparing a code with a CallError ends in its equivalent(), which works out the
 * code's kind from its category and value. Separately, a few codes also map to portable errc
 * conditions. The categories have no mutable state and are reached through accessors that each
 * return one static instance, because codes keep a pointer to their category.
 */
#include <openrpc/error_code.hpp>
#include <openrpc/reason_phrase.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <string>

namespace openrpc {
namespace {

using boost::system::error_code;
using boost::system::error_condition;

// Both categories are checked because either can carry an errno value: connect_unix uses the
// system one, while codes made from errc values use the generic one.
bool is_os_error(const error_code& code) noexcept {
  return code.category() == boost::system::system_category() ||
         code.category() == boost::system::generic_category();
}

// The errors that socket(2) and connect(2) give for a Unix-domain socket,
// and the ones the transport adds before a connection exists (a closed
// descriptor, a connection error made without a code).
bool is_connect_errno(int value) noexcept {
  switch (value) {
    case ENOENT:
    case ECONNREFUSED:
    case EACCES:
    case EPERM:
    case ENAMETOOLONG:
    // A Unix-domain connect gives this when the listener's queue is full, so here it means that no
    // connection was made, not that a retry is pending.
    case EAGAIN:
    case ENOTDIR:
    case ELOOP:
    case ENOTSOCK:
    case EPROTOTYPE:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EADDRNOTAVAIL:
    case EBADF:
    case ENOTCONN:
      return true;
    default:
      return false;
  }
}

// Sorts by the stage that failed, not by where the code was made: rpc_code_unusable is a
// ClientError, yet it counts as rpc because the server did answer with an error. Values matching
// no label end as transport too.
CallError kind_of(ClientError value) noexcept {
  switch (value) {
    case ClientError::untrusted_peer:
      return CallError::connect;
    case ClientError::request_not_encoded:
      return CallError::encoding;
    case ClientError::timeout:
      return CallError::timeout;
    case ClientError::reply_not_utf8:
    case ClientError::reply_malformed:
    case ClientError::result_mismatch:
    case ClientError::no_result:
      return CallError::decoding;
    case ClientError::rpc_code_unusable:
      return CallError::rpc;
    case ClientError::exchange_failed:
    case ClientError::reply_too_large:
    case ClientError::fault:
      break;
  }
  return CallError::transport;
}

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
    switch (static_cast<ClientError>(value)) {
      case ClientError::untrusted_peer:
        return "the socket is served by another user";
      case ClientError::request_not_encoded:
        return "request cannot be encoded";
      case ClientError::exchange_failed:
        return "HTTP exchange failed";
      case ClientError::reply_too_large:
        return "reply body too large";
      case ClientError::timeout:
        return "no whole reply by the deadline";
      case ClientError::reply_not_utf8:
        return "reply is not UTF-8";
      case ClientError::reply_malformed:
        return "reply is not a JSON-RPC response";
      case ClientError::result_mismatch:
        return "result does not fit the call";
      case ClientError::no_result:
        return "reply holds neither result nor error";
      case ClientError::rpc_code_unusable:
        return "JSON-RPC error without a usable code";
      case ClientError::fault:
        return "fault inside the client library";
    }
    // Reached for a number that matches no label, such as 0.
    return fmt::format("openrpc error {}", value);
  }

  // Lets a caller test against portable conditions: a timeout code equals errc::timed_out as well
  // as CallError::timeout. Other values map to themselves in this category.
  [[nodiscard]] error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<ClientError>(value)) {
      case ClientError::untrusted_peer:
        return boost::system::errc::permission_denied;
      case ClientError::timeout:
        return boost::system::errc::timed_out;
      default:
        return {value, *this};
    }
  }
};

class CallCategory final : public boost::system::error_category {
 public:
  // Boost compares categories by a nonzero id, so this id must differ from those of the other
  // three, or their codes and conditions would be mixed up.
  constexpr CallCategory() noexcept : error_category(0x6b656c6f6f727065) {}

  [[nodiscard]] const char* name() const noexcept override { return "openrpc.call"; }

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
    return fmt::format("openrpc call error {}", value);
  }

  // Every failing code is of exactly one kind; success is of none.
  [[nodiscard]] bool equivalent(const error_code& code, int condition) const noexcept override {
    // Without this test a success code would fall through kind() and equal CallError::transport.
    if (!code.failed())
      return false;
    return static_cast<int>(kind(code)) == condition;
  }

 private:
  static CallError kind(const error_code& code) noexcept {
    // The qualifier is needed: inside this class the plain name error_category means the base
    // class, not the accessor function.
    if (code.category() == openrpc::error_category())
      return kind_of(static_cast<ClientError>(code.value()));
    if (code.category() == rpc_category())
      return CallError::rpc;
    if (is_os_error(code)) {
      // On POSIX, asio's operation_aborted is ECANCELED in the system category, which is the code
      // DeadlineWatch::failure gives for a cancelled call.
      if (code.value() == ECANCELED)
        return CallError::cancelled;
      if (is_connect_errno(code.value()))
        return CallError::connect;
    }
    // Takes HTTP status codes, foreign categories and remaining errno values such as ECONNRESET.
    // An errno of ETIMEDOUT lands here too; only ClientError::timeout counts as a timeout.
    return CallError::transport;
  }
};

class HttpCategory final : public boost::system::error_category {
 public:
  constexpr HttpCategory() noexcept : error_category(0x6b656c6f6f727066) {}

  [[nodiscard]] const char* name() const noexcept override { return "openrpc.http"; }

  [[nodiscard]] std::string message(int value) const override {
    return status_text(static_cast<unsigned>(value));
  }

  // A 403 thus equals errc::permission_denied and, through CallCategory, CallError::transport at
  // once.
  [[nodiscard]] error_condition default_error_condition(int value) const noexcept override {
    if (value == 401 || value == 403)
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
    // Both ends belong to the range: -32000 reads "server error -32000", while -31999 reads "error
    // code -31999".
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

error_code make_error_code(ClientError value) noexcept {
  return {static_cast<int>(value), error_category()};
}

const boost::system::error_category& call_category() noexcept {
  static const CallCategory instance;
  return instance;
}

error_condition make_error_condition(CallError value) noexcept {
  return {static_cast<int>(value), call_category()};
}

const boost::system::error_category& http_category() noexcept {
  static const HttpCategory instance;
  return instance;
}

// Any nonzero status makes a failing code, even 200, so the caller decides which statuses are
// failures; request_reply passes only those outside 200 to 299.
error_code make_http_error_code(unsigned status) noexcept {
  return {static_cast<int>(status), http_category()};
}

const boost::system::error_category& rpc_category() noexcept {
  static const RpcCategory instance;
  return instance;
}

error_code make_rpc_error_code(std::int64_t code) noexcept {
  // Zero would read as success, and a number outside int would change when narrowed: 4294967296
  // would typically become 0. Both give rpc_code_unusable, which still equals CallError::rpc, so
  // the failure keeps its kind and loses only its number. The check must come before the cast.
  if (code == 0 || code < INT_MIN || code > INT_MAX)
    return make_error_code(ClientError::rpc_code_unusable);
  return {static_cast<int>(code), rpc_category()};
}

}  // namespace openrpc
