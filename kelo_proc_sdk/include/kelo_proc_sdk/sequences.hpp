// The two sequences a launcher runs against the process manager: register a
// service with its actions and start it, and stop a service. Each polls
// service.status until the state it waits for, a failed state or its time
// limit, writes its progress lines to an OutputLine, and fails with a message
// error that names the call or the wait that went wrong.
#pragma once

#include <kelo_proc_sdk/error.hpp>
#include <kelo_proc_sdk/openrpc_client.hpp>
#include <kelo_proc_sdk/output.hpp>
#include <kelo_proc_sdk/records.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace kelo_proc_sdk {

// Pause between two service.status polls of a sequence.
inline constexpr std::chrono::milliseconds status_poll_interval{500};

// Sets every action in order, then the service, restarts it and polls its
// status until it runs ("running", "ok"). On success writes "{name} started
// (pid: Some(n))", or "(pid: None)", and returns nothing. Fails with
// "action_set failed for {action}: …", "service_set failed for {name}: …",
// "service_restart failed for {name}: …", "service_status failed: …",
// "{name}: startup failed — state '{state}'" ("error", "failed") or
// "{name}: startup timeout ({n}s)". The timeout counts from the restart's
// success and is tested before each poll; a poll that starts in time runs to
// its end. Each call on its own waits at most the same limit for its reply
// and then fails with its own message, which names the limit as given ("…
// no response within 30s") however late the call starts. The client must
// outlive the awaited operation.
[[nodiscard]] boost::asio::awaitable<Result<>> register_and_start(
    const OpenRpcClient& client, ServiceRegistration registration, std::string name,
    std::uint64_t startup_timeout_seconds, OutputLine output = write_stdout_line);

// Stops the service unless its state is already "created", "exited" or
// "halted" (then writes "{name} is already stopped"), and polls its status
// until it is "exited" or "halted" (then writes "{name} stopped"). Fails
// with "service_status failed for {name}: …", "service_stop failed for
// {name}: …", "service_status failed: …", "{name}: stop failed — state
// '{state}'" or "{name}: stop timeout ({n}s)". The limit counts from the stop
// request's success and is tested before each poll; a poll that starts in
// time runs to its end. Each call on its own waits at most the same limit for
// its reply and then fails with its own message, which names the limit as
// given ("… no response within 15s"). The client must outlive the awaited
// operation.
[[nodiscard]] boost::asio::awaitable<Result<>> stop_and_wait(const OpenRpcClient& client,
                                                             std::string name,
                                                             std::uint64_t limit_seconds,
                                                             OutputLine output = write_stdout_line);

}  // namespace kelo_proc_sdk
