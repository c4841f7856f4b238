#include <kelo_proc_sdk/connect.hpp>
#include <kelo_proc_sdk/discovery.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <variant>

namespace kelo_proc_sdk {
boost::asio::awaitable<Result<OpenRpcClient>> connect_default() {
  co_return co_await connect_default(process_environment);
}

boost::asio::awaitable<Result<OpenRpcClient>> connect_default(Environment environment) {
  std::string path = default_socket_path(environment);
  auto transport = co_await openrpc::OpenRpcTransport::connect(path);
  if (!transport) {
    co_return Error{
        fmt::format("failed to connect to default socket {}: {}", path, transport.error()),
        {},
        transport.error().code()};
  }
  co_return OpenRpcClient(co_await boost::asio::this_coro::executor, std::move(*transport));
}

namespace detail {

Error connect_fault(const std::exception_ptr& fault) {
  const auto error =
      fault ? fault_error(fault) : fault_error(std::make_exception_ptr(std::bad_alloc()));
  return Error{fmt::format("failed to connect to the default socket: {}", error), {}, error.code()};
}

// A unique_ptr can be default-constructed, which OpenRpcClient cannot.
boost::asio::awaitable<std::unique_ptr<Result<OpenRpcClient>>> connect_spawned(
    Environment environment) {
  co_return std::make_unique<Result<OpenRpcClient>>(
      co_await connect_default(std::move(environment)));
}

}  // namespace detail

}  // namespace kelo_proc_sdk
