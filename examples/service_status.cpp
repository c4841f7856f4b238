// service_status: asks the process manager for the state of one service and
// prints it with the service's pid, as a program of the product family that
// watches another would.
//   service_status SERVICE
// Exit status 0 when the manager answered, 1 when it cannot be reached or the
// call failed, 2 when the service is not named.
#include <kelo_proc_sdk/connect.hpp>
#include <openrpc/printable.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

namespace {

// A manager that took the connection but never answers must not hang us.
constexpr std::chrono::seconds time_limit{10};

boost::asio::awaitable<int> print_status(std::string name) {
  // Finds the socket the way every program of the family does
  // (KELO_PROC_SOCKET, else the socket directory) and tries it once.
  auto client = co_await kelo_proc_sdk::connect_default();
  if (!client) {
    fmt::print(stderr, "service_status: {}\n", client.error());
    co_return 1;
  }
  auto status = co_await client->service_status(name, openrpc::ReplyDeadline::within(time_limit));
  if (!status) {
    fmt::print(stderr, "service_status: service.status of {} failed: {}\n",
               openrpc::escape_controls(name), status.error());
    co_return 1;
  }
  // The state is the manager's text: shown escaped, on one line.
  const std::string state = openrpc::escape_controls(status->state.value_or("unknown"));
  if (status->pid) {
    fmt::print("{}: {} (pid {})\n", openrpc::escape_controls(name), state, *status->pid);
  } else {
    fmt::print("{}: {} (no process)\n", openrpc::escape_controls(name), state);
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: service_status SERVICE\n");
    return 2;
  }
  boost::asio::io_context io;
  int exit_status = 1;
  // The library reports failures as results; an exception here would be a
  // fault (such as memory running out), reported all the same.
  boost::asio::co_spawn(io, print_status(argv[1]), [&](std::exception_ptr error, int status) {
    if (error) {
      fmt::print(stderr, "service_status: unexpected failure\n");
      return;
    }
    exit_status = status;
  });
  io.run();
  return exit_status;
}
