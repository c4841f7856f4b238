#include <openrpc/printable.hpp>
#include <openrpc/rpc_error.hpp>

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
    // data is still the same JSON.
    if (e.data)
      it = fmt::format_to(it, " (data: {})", shown(e.data->str()));
    return it;
  }
  auto operator()(const openrpc::RpcError::InvalidResponse& e) const {
    return fmt::format_to(out, "Invalid response: {}", e.detail);
  }
};

struct Code {
  boost::system::error_code operator()(const openrpc::RpcError::Connection&) const noexcept {
    return openrpc::CallError::connect;
  }
  boost::system::error_code operator()(const openrpc::RpcError::Serialization&) const noexcept {
    return openrpc::CallError::encoding;
  }
  boost::system::error_code operator()(const openrpc::RpcError::Deserialization&) const noexcept {
    return openrpc::CallError::decoding;
  }
  boost::system::error_code operator()(const openrpc::RpcError::Transport& e) const noexcept {
    return e.reason;
  }
  boost::system::error_code operator()(const openrpc::RpcError::Rpc& e) const noexcept {
    return openrpc::make_rpc_error_code(e.code);
  }
  boost::system::error_code operator()(const openrpc::RpcError::InvalidResponse&) const noexcept {
    return openrpc::CallError::decoding;
  }
};

}  // namespace

boost::system::error_code openrpc::RpcError::code() const noexcept {
  return std::visit(Code{}, kind);
}

fmt::format_context::iterator fmt::formatter<openrpc::RpcError>::format(
    const openrpc::RpcError& error, fmt::format_context& ctx) const {
  return std::visit(Display{ctx.out()}, error.kind);
}
