#include <kelo_proc_sdk/connect.hpp>
#include <kelo_proc_sdk/discovery.hpp>

#include <fmt/format.h>

#include <string>
#include <utility>

namespace kelo_proc_sdk {

boost::asio::awaitable<Result<OpenRpcClient>> connect_default() {
  co_return co_await connect_default(process_environment);
}

boost::asio::awaitable<Result<OpenRpcClient>> connect_default(Environment environment) {
  std::string path = default_socket_path(environment);
  auto transport = co_await openrpc::OpenRpcTransport::connect(path);
  if (!transport) {
    co_return Error{
        fmt::format("failed to connect to default socket {}: {}", path, transport.error()), {}};
  }
  co_return OpenRpcClient(std::move(*transport));
}

}  // namespace kelo_proc_sdk
