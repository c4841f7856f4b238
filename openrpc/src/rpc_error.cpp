#include <openrpc/printable.hpp>
#include <openrpc/rpc_error.hpp>

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <cerrno>

namespace {

using openrpc::escape_controls;
using openrpc::peer_excerpt;

// Peer text as a report shows it: cut to its first few KiB, then escaped.
std::string shown(std::string_view text) {
  return escape_controls(peer_excerpt(text));
}

// Connection, Serialization and InvalidResponse details are made of this
// side's texts alone (fixed phrases, the socket path the user gave, system
// and library messages) and are shown as they are; the other kinds can carry
// what the peer sent. A Transport detail is cut where it is made, with only
// the start of the body copied in.
struct Display {
  fmt::format_context::iterator out;

  auto operator()(const openrpc::RpcError::Connection& e) const {
    return fmt::format_to(out, "Connection error: {}", e.detail);
  }
  auto operator()(const openrpc::RpcError::Serialization& e) const {
    return fmt::format_to(out, "Serialization error: {}", e.detail);
  }
  auto operator()(const openrpc::RpcError::Deserialization& e) const {
    return fmt::format_to(out, "Deserialization error: {}", shown(e.detail));
  }
  auto operator()(const openrpc::RpcError::Transport& e) const {
    return fmt::format_to(out, "Transport error: {}", escape_controls(e.detail));
  }
  auto operator()(const openrpc::RpcError::Rpc& e) const {
    auto it = fmt::format_to(out, "RPC error {}: {}", e.code, shown(e.message));
    // In JSON text a control character stands raw only inside a string (DEL
    // and the C1 range may), where its escape means the same: the escaped
    // data is still the same JSON. A cut is said after the data's
    // parenthesis, where no byte of the data can be.
    if (!e.data)
      return it;
    const std::string_view data = e.data->str();
    const std::size_t size = openrpc::shown_size(data);
    it = fmt::format_to(it, " (data: {})", escape_controls(data.substr(0, size)));
    if (size < data.size())
      it = fmt::format_to(it, " (data cut: {} more bytes)", data.size() - size);
    return it;
  }
  auto operator()(const openrpc::RpcError::InvalidResponse& e) const {
    return fmt::format_to(out, "Invalid response: {}", e.detail);
  }
};

using boost::system::error_code;

error_code or_else(const error_code& code, const error_code& general) noexcept {
  return code ? code : general;
}

struct Code {
  error_code operator()(const openrpc::RpcError::Connection& e) const noexcept {
    return or_else(e.code, error_code(ENOTCONN, boost::system::system_category()));
  }
  error_code operator()(const openrpc::RpcError::Serialization& e) const noexcept {
    return or_else(e.code, openrpc::ClientError::request_not_encoded);
  }
  error_code operator()(const openrpc::RpcError::Deserialization& e) const noexcept {
    return or_else(e.code, openrpc::ClientError::reply_malformed);
  }
  error_code operator()(const openrpc::RpcError::Transport& e) const noexcept {
    return or_else(e.code, openrpc::ClientError::exchange_failed);
  }
  error_code operator()(const openrpc::RpcError::Rpc& e) const noexcept {
    return openrpc::make_rpc_error_code(e.code);
  }
  error_code operator()(const openrpc::RpcError::InvalidResponse&) const noexcept {
    return openrpc::ClientError::no_result;
  }
};

}  // namespace

boost::system::error_code openrpc::RpcError::code() const noexcept {
  return std::visit(Code{}, kind);
}

void openrpc::throw_exception_from_error(const RpcError& error,
                                         const boost::source_location& location) {
  boost::throw_exception(boost::system::system_error(error.code(), fmt::format("{}", error)),
                         location);
}

fmt::format_context::iterator fmt::formatter<openrpc::RpcError>::format(
    const openrpc::RpcError& error, fmt::format_context& ctx) const {
  return std::visit(Display{ctx.out()}, error.kind);
}
