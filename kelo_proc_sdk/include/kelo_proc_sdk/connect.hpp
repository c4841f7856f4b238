// Building the process-manager client on the socket that discovery names.
// One probe connection is opened and closed at once, so that an absent or
// dead process manager is reported before any request is made.
#pragma once

#include <kelo_proc_sdk/environment.hpp>
#include <kelo_proc_sdk/error.hpp>
#include <kelo_proc_sdk/openrpc_client.hpp>

#include <boost/asio/awaitable.hpp>

namespace kelo_proc_sdk {

// Returns a client on default_socket_path() of `environment` (the process
// environment when none is given) once a probe connection has been made.
// Fails with the message error "failed to connect to default socket {path}:
// {transport error}"; nothing is retried.
[[nodiscard]] boost::asio::awaitable<Result<OpenRpcClient>> connect_default();
[[nodiscard]] boost::asio::awaitable<Result<OpenRpcClient>> connect_default(
    Environment environment);

}  // namespace kelo_proc_sdk
