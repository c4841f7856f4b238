#include "commands.hpp"

#include "catalogue.hpp"
#include <kelo_proc_sdk/connect.hpp>
#include <kelo_proc_sdk/output.hpp>
#include <kelo_proc_sdk/sequences.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

namespace kelo_orv {
namespace {

// How long each command waits for the process manager to report the
// service running, or stopped.
constexpr std::uint64_t startup_timeout_seconds = 30;
constexpr std::uint64_t stop_timeout_seconds = 15;

}  // namespace

boost::asio::awaitable<Outcome<>> start_all() {
  // The client comes first: without a process manager nothing else is
  // worth computing, not even the socket directory.
  auto client = co_await kelo_proc_sdk::connect_default();
  if (!client)
    co_return client.error();
  auto registration = build_catalogue();
  if (!registration)
    co_return registration.error();
  auto started = co_await kelo_proc_sdk::register_and_start(
      *client, std::move(*registration), std::string(service_name), startup_timeout_seconds);
  if (!started)
    co_return started.error();
  kelo_proc_sdk::write_stdout_line(fmt::format("{} started successfully\n", service_name));
  co_return Outcome<>();
}

boost::asio::awaitable<Outcome<>> stop_all() {
  auto client = co_await kelo_proc_sdk::connect_default();
  if (!client)
    co_return client.error();
  auto stopped = co_await kelo_proc_sdk::stop_and_wait(*client, std::string(service_name),
                                                       stop_timeout_seconds);
  if (!stopped)
    co_return stopped.error();
  kelo_proc_sdk::write_stdout_line(fmt::format("{} stopped successfully\n", service_name));
  co_return Outcome<>();
}

}  // namespace kelo_orv
