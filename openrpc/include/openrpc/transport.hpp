// The transport of the process-manager client: one JSON-RPC exchange carried
// as one HTTP/1.1 POST over a fresh Unix-domain socket connection. It never
// looks inside requests or replies; the JSON-RPC layer (call.hpp) does.
#pragma once

#include <openrpc/rpc_error.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace openrpc {

class OpenRpcTransport {
 public:
  // Probes the socket with one connection that is opened and closed without a
  // byte, so that an absent peer is reported before any call is made.
  [[nodiscard]] static boost::asio::awaitable<RpcResult<OpenRpcTransport>> connect(
      std::string socket_path);

  // One exchange on its own connection; returns the reply body as UTF-8 text.
  // Safe to run any number of times at once on one transport.
  [[nodiscard]] boost::asio::awaitable<RpcResult<std::string>> send(std::string request) const;

  OpenRpcTransport(OpenRpcTransport&& other) noexcept;
  OpenRpcTransport& operator=(OpenRpcTransport&&) = delete;

  std::string socket_path;
  std::string endpoint_path = "/rpc";
  // Request ids for the JSON-RPC layer, taken by one fetch_add each. Mutable
  // because concurrent calls share the transport by const reference and the
  // counter is the only state they change.
  mutable std::atomic<std::uint64_t> next_id{1};

 private:
  explicit OpenRpcTransport(std::string path) : socket_path(std::move(path)) {}
};

}  // namespace openrpc
