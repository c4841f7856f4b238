#include "commands.hpp"

#include "catalogue.hpp"
#include "standard_streams.hpp"
#include <kelo_proc_sdk/connect.hpp>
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

// The end of a command that has written its lines: its own outcome first,
// then whether standard output took them.
Outcome<> finished(const StandardOutput& out) {
  if (auto failure = out.failure())
    return std::move(*failure);
  return Outcome<>();
}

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
  StandardOutput out;
  auto started = co_await kelo_proc_sdk::register_and_start(
      *client, std::move(*registration), std::string(service_name), startup_timeout_seconds,
      [&out](std::string_view line) { out.write(line); });
  if (!started)
    co_return started.error();
  out.write(fmt::format("{} started successfully\n", service_name));
  co_return finished(out);
}

boost::asio::awaitable<Outcome<>> stop_all() {
  auto client = co_await kelo_proc_sdk::connect_default();
  if (!client)
    co_return client.error();
  StandardOutput out;
  auto stopped = co_await kelo_proc_sdk::stop_and_wait(
      *client, std::string(service_name), stop_timeout_seconds,
      [&out](std::string_view line) { out.write(line); });
  if (!stopped)
    co_return stopped.error();
  out.write(fmt::format("{} stopped successfully\n", service_name));
  co_return finished(out);
}

}  // namespace kelo_orv
