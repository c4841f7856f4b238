#include <openrpc/rpc_error.hpp>

#include <boost/json/serialize.hpp>

namespace {

struct Display {
  fmt::format_context::iterator out;

  auto operator()(const openrpc::RpcError::Connection& e) const {
    return fmt::format_to(out, "Connection error: {}", e.detail);
  }
  auto operator()(const openrpc::RpcError::Serialization& e) const {
    return fmt::format_to(out, "Serialization error: {}", e.detail);
  }
  auto operator()(const openrpc::RpcError::Deserialization& e) const {
    return fmt::format_to(out, "Deserialization error: {}", e.detail);
  }
  auto operator()(const openrpc::RpcError::Transport& e) const {
    return fmt::format_to(out, "Transport error: {}", e.detail);
  }
  auto operator()(const openrpc::RpcError::Rpc& e) const {
    auto it = fmt::format_to(out, "RPC error {}: {}", e.code, e.message);
    if (e.data) {
      it = fmt::format_to(it, " (data: {})", boost::json::serialize(*e.data));
    }
    return it;
  }
  auto operator()(const openrpc::RpcError::InvalidResponse& e) const {
    return fmt::format_to(out, "Invalid response: {}", e.detail);
  }
};

}  // namespace

fmt::format_context::iterator fmt::formatter<openrpc::RpcError>::format(
    const openrpc::RpcError& error, fmt::format_context& ctx) const {
  return std::visit(Display{ctx.out()}, error.kind);
}
