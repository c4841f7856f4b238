// The two sequences a launcher runs against the process manager: register a
// service with its actions and start it, and stop a service. Each polls
// service.status until the state it waits for, a failed state or its time
// limit, writes its progress lines to an OutputLine, and fails with a message
// error that names the call or the wait that went wrong, and keeps its code.
#pragma once

#include <kelo_proc_sdk/completion.hpp>
#include <kelo_proc_sdk/error.hpp>
#include <kelo_proc_sdk/openrpc_client.hpp>
#include <kelo_proc_sdk/output.hpp>
#include <kelo_proc_sdk/records.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kelo_proc_sdk {

// Pause between two service.status polls of a sequence.
inline constexpr std::chrono::milliseconds status_poll_interval{500};

// What only a sequence knows to be wrong: the codes of its Error when no call
// failed, in sequence_category() ("kelo_proc_sdk"). A failed call keeps the
// call's own code (openrpc's error_code.hpp).
enum class SequenceError {
  startup_timeout = 1,  // the service did not run in time (equivalent to errc::timed_out)
  startup_failed,       // the service's state turned "error" or "failed" while starting
  stop_timeout,         // the service did not stop in time (equivalent to errc::timed_out)
  stop_failed,          // the service's state turned "error" or "failed" while stopping
};

[[nodiscard]] const boost::system::error_category& sequence_category() noexcept;
[[nodiscard]] boost::system::error_code make_error_code(SequenceError value) noexcept;

// The completion of a sequence as an Asio operation.
using SequenceSignature = void(Result<>);

// Sets every action in order, then the service, restarts it and polls its
// status until it runs ("running", "ok"). On success writes "{name} started
// (pid: Some(n))", or "(pid: None)", and returns nothing. Fails with
// "action_set failed for {action}: …", "service_set failed for {name}: …",
// "service_restart failed for {name}: …", "service_status failed: …" (each
// with the call's code), "{name}: startup failed — state '{state}'"
// ("error", "failed"; SequenceError::startup_failed) or "{name}: startup
// timeout ({n}s)" (SequenceError::startup_timeout). The timeout counts from
// the restart's success and is tested before each poll; a poll that starts
// in time runs to its end. Each call on its own waits at most the same limit
// for its reply and then fails with its own message, which names the limit
// as given ("… no response within 30s") however late the call starts. A
// limit of 2^31 s or more is none. The client must outlive the operation.
[[nodiscard]] boost::asio::awaitable<Result<>> register_and_start(
    const OpenRpcClient& client, ServiceRegistration registration, std::string name,
    std::uint64_t startup_timeout_seconds, OutputLine output = write_stdout_line);

// Stops the service unless its state is already "created", "exited" or
// "halted" (then writes "{name} is already stopped"), and polls its status
// until it is "exited" or "halted" (then writes "{name} stopped"). Fails
// with "service_status failed for {name}: …", "service_stop failed for
// {name}: …", "service_status failed: …" (each with the call's code),
// "{name}: stop failed — state '{state}'" (SequenceError::stop_failed) or
// "{name}: stop timeout ({n}s)" (SequenceError::stop_timeout). The limit
// counts from the stop request's success and is tested before each poll; a
// poll that starts in time runs to its end. Each call on its own waits at
// most the same limit for its reply and then fails with its own message,
// which names the limit as given ("… no response within 15s"). The client
// must outlive the operation.
[[nodiscard]] boost::asio::awaitable<Result<>> stop_and_wait(const OpenRpcClient& client,
                                                             std::string name,
                                                             std::uint64_t limit_seconds,
                                                             OutputLine output = write_stdout_line);

namespace detail {

// A sequence's time limit: its length (none for no limit) and how its
// messages name it ("30s", "1500ms").
struct SequenceLimit {
  std::optional<std::chrono::steady_clock::duration> length;
  std::string text;
};

[[nodiscard]] SequenceLimit limit_of_seconds(std::uint64_t seconds);
[[nodiscard]] SequenceLimit limit_of(std::chrono::duration<long double> length);

[[nodiscard]] boost::asio::awaitable<Result<>> register_and_start_within(
    const OpenRpcClient& client, ServiceRegistration registration, std::string name,
    SequenceLimit limit, OutputLine output);
[[nodiscard]] boost::asio::awaitable<Result<>> stop_and_wait_within(const OpenRpcClient& client,
                                                                    std::string name,
                                                                    SequenceLimit limit,
                                                                    OutputLine output);

// The sequence as a spawned coroutine, which takes a cancellation as a value.
[[nodiscard]] boost::asio::awaitable<Result<>> spawned_sequence(
    boost::asio::awaitable<Result<>> sequence);

// Hands a spawned sequence's result to the handler (see completion.hpp); an
// exception out of it becomes its error, so that none leaves the library.
[[nodiscard]] Error sequence_fault(const std::exception_ptr& fault);

template <class Handler>
struct SequenceCompletion {
  HandOver<Handler> hand_over;

  void operator()(const std::exception_ptr& fault, Result<> result) {
    if (fault)
      result = sequence_fault(fault);
    std::move(hand_over)(std::move(result));
  }
};

// Awaited with the default token, the sequence itself; otherwise spawned on
// the client's executor, completed on the handler's (the client's when it
// has none), with the handler's cancellation slot.
template <class Token>
auto run_sequence(const OpenRpcClient& client, boost::asio::awaitable<Result<>> sequence,
                  Token&& token) {
  if constexpr (std::is_same_v<std::decay_t<Token>, OpenRpcClient::default_token>) {
    return sequence;
  } else {
    return boost::asio::async_initiate<Token, SequenceSignature>(
        [on = client.get_executor()](auto handler, boost::asio::awaitable<Result<>> run) {
          auto slot = openrpc::forward_cancellation(
              boost::asio::get_associated_cancellation_slot(handler), on);
          using Handler = decltype(handler);
          boost::asio::co_spawn(
              on, spawned_sequence(std::move(run)),
              boost::asio::bind_cancellation_slot(
                  slot, SequenceCompletion<Handler>{HandOver<Handler>(std::move(handler), on)}));
        },
        token, std::move(sequence));
  }
}

}  // namespace detail

// The same two sequences with a std::chrono limit (messages name it as "30s"
// when it is whole seconds, else in milliseconds, "1500ms") and completed
// through any completion token, like the typed calls: awaited by default.
template <class Rep, class Period,
          boost::asio::completion_token_for<SequenceSignature> Token = OpenRpcClient::default_token>
[[nodiscard]] auto register_and_start(const OpenRpcClient& client, ServiceRegistration registration,
                                      std::string name,
                                      std::chrono::duration<Rep, Period> startup_timeout,
                                      OutputLine output = write_stdout_line, Token&& token = {}) {
  return detail::run_sequence(
      client,
      detail::register_and_start_within(client, std::move(registration), std::move(name),
                                        detail::limit_of(startup_timeout), std::move(output)),
      std::forward<Token>(token));
}

template <class Rep, class Period,
          boost::asio::completion_token_for<SequenceSignature> Token = OpenRpcClient::default_token>
[[nodiscard]] auto stop_and_wait(const OpenRpcClient& client, std::string name,
                                 std::chrono::duration<Rep, Period> limit,
                                 OutputLine output = write_stdout_line, Token&& token = {}) {
  return detail::run_sequence(
      client,
      detail::stop_and_wait_within(client, std::move(name), detail::limit_of(limit),
                                   std::move(output)),
      std::forward<Token>(token));
}

}  // namespace kelo_proc_sdk

template <>
struct boost::system::is_error_code_enum<kelo_proc_sdk::SequenceError> : std::true_type {};
