// service_status_callback: the same as service_status, written with
// completion callbacks instead of a coroutine, as a program built around
// callbacks on its own io_context would call the process manager.
//   service_status_callback SERVICE
// Exit status 0 when the manager answered, 1 when it cannot be reached or the
// call failed, 2 when the service is not named.
#include <kelo_proc_sdk/connect.hpp>
#include <openrpc/printable.hpp>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace {

// A manager that took the connection but never answers must not hang us.
constexpr std::chrono::seconds time_limit{10};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: service_status_callback SERVICE\n");
    return 2;
  }
  const std::string name = argv[1];
  boost::asio::io_context io;
  int exit_status = 1;
  // The client must outlive its calls: it lives here, beside the loop.
  std::optional<kelo_proc_sdk::OpenRpcClient> client;

  auto print_status = [&](openrpc::RpcResult<kelo_proc_sdk::ServiceStatusOutput> status) {
    if (!status) {
      fmt::print(stderr, "service_status_callback: service.status of {} failed: {}\n",
                 openrpc::escape_controls(name), status.error());
      return;
    }
    const std::string state = openrpc::escape_controls(status->state.value_or("unknown"));
    if (status->pid) {
      fmt::print("{}: {} (pid {})\n", openrpc::escape_controls(name), state, *status->pid);
    } else {
      fmt::print("{}: {} (no process)\n", openrpc::escape_controls(name), state);
    }
    exit_status = 0;
  };

  kelo_proc_sdk::connect_default(
      io.get_executor(), [&](kelo_proc_sdk::Result<kelo_proc_sdk::OpenRpcClient> connected) {
        if (!connected) {
          fmt::print(stderr, "service_status_callback: {}\n", connected.error());
          return;
        }
        client.emplace(std::move(*connected));
        // The callback runs on the client's executor, this io_context.
        client->service_status(name, std::chrono::steady_clock::now() + time_limit, print_status);
      });
  io.run();
  return exit_status;
}
