// The high-level operations of the process-manager client, used by the
// program's start and stop commands: finding the socket and building the
// client, registering and starting a service, stopping one and waiting. The
// sequences write their progress lines through an OutputLine sink (standard
// output unless a test captures them) and return message errors. As with the
// typed calls, hand the registration over named or as a function's result,
// never as a braced temporary (see openrpc_client.hpp).
#pragma once

#include <kelo_proc_sdk/environment.hpp>
#include <kelo_proc_sdk/error.hpp>
#include <kelo_proc_sdk/openrpc_client.hpp>
#include <kelo_proc_sdk/records.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelo_proc_sdk {

// Pause between two service.status polls of a sequence.
inline constexpr std::chrono::milliseconds status_poll_interval{500};

// `base` + "/" + `piece`, without a doubled slash: nothing is inserted when
// `base` is empty or already ends in "/".
[[nodiscard]] std::string join_path(std::string_view base, std::string_view piece);

// Where the process manager listens: KELO_PROC_SOCKET verbatim, else the
// socket directory (KELO_SOCKET_DIR, else HOME + "kelo/var/sockets", else
// "/tmp/kelo/var/sockets") + "kelo_proc/rpc.sock". Looks at nothing on disk.
[[nodiscard]] std::string default_socket_path(const Environment& environment);

// Builds the client on the default socket, after one probe connection.
// Error: "failed to connect to default socket {path}: {transport error}".
[[nodiscard]] boost::asio::awaitable<Result<OpenRpcClient>> connect_default();
[[nodiscard]] boost::asio::awaitable<Result<OpenRpcClient>> connect_default(
    Environment environment);

// Receives each progress line whole, line feed included.
using OutputLine = std::function<void(std::string_view line)>;

// Writes the line to standard output with one write and flushes it.
void write_stdout_line(std::string_view line);

// Sets every action in order, then the service, restarts it and polls its
// status until it runs ("running", "ok"), fails ("error", "failed") or the
// startup timeout passes. On success writes "{name} started (pid: Some(n))"
// or "(pid: None)". The client must outlive the awaited operation.
[[nodiscard]] boost::asio::awaitable<Result<>> register_and_start(
    const OpenRpcClient& client, ServiceRegistration registration, std::string name,
    std::uint64_t startup_timeout_seconds, OutputLine output = write_stdout_line);

// Stops the service unless its state is already "created", "exited" or
// "halted" (then writes "{name} is already stopped"), and polls its status
// until it is "exited" or "halted" (writes "{name} stopped"), fails
// ("error", "failed") or the limit passes. The client must outlive the
// awaited operation.
[[nodiscard]] boost::asio::awaitable<Result<>> stop_and_wait(const OpenRpcClient& client,
                                                             std::string name,
                                                             std::uint64_t limit_seconds,
                                                             OutputLine output = write_stdout_line);

}  // namespace kelo_proc_sdk
