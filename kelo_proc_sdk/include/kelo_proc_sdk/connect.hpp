// Building the process-manager client on the socket that discovery names.
// One probe connection is opened and closed at once, so that an absent or
// dead process manager is reported before any request is made.
#pragma once

#include <kelo_proc_sdk/completion.hpp>
#include <kelo_proc_sdk/environment.hpp>
#include <kelo_proc_sdk/error.hpp>
#include <kelo_proc_sdk/openrpc_client.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace kelo_proc_sdk {

// Returns a client on default_socket_path() of `environment` (the process
// environment when none is given) once a probe connection has been made.
// Fails with the message error "failed to connect to default socket {path}:
// {transport error}", whose code is the transport error's; nothing is
// retried. The client's executor is a strand of the awaiting coroutine's.
[[nodiscard]] boost::asio::awaitable<Result<OpenRpcClient>> connect_default();
[[nodiscard]] boost::asio::awaitable<Result<OpenRpcClient>> connect_default(
    Environment environment);

// The completion of connect_default as an Asio operation.
using ConnectSignature = void(Result<OpenRpcClient>);

namespace detail {

// connect_default for co_spawn, which must be able to make an empty result
// for its exception path, and a client has no empty state. Never null once
// it completes. A pointer rather than a std::optional: g++ 12 warns that the
// optional that co_spawn makes empty may be read uninitialised
// (-Wmaybe-uninitialized, at -O1 with sanitizers), which -Werror makes fatal
// in the consumer's build.
[[nodiscard]] boost::asio::awaitable<std::unique_ptr<Result<OpenRpcClient>>> connect_spawned(
    Environment environment);

// The error a connect completes with when an exception came out of it
// (memory running out): its code is the exception's, as for a call.
[[nodiscard]] Error connect_fault(const std::exception_ptr& fault);

// Hands the spawned connect's result to the handler (see completion.hpp).
// An exception out of it becomes its error, so that none leaves the library.
template <class Handler>
struct ConnectCompletion {
  HandOver<Handler> hand_over;

  void operator()(const std::exception_ptr& fault, std::unique_ptr<Result<OpenRpcClient>> client) {
    if (fault || !client) {
      std::move(hand_over)(Result<OpenRpcClient>(connect_fault(fault)));
      return;
    }
    std::move(hand_over)(std::move(*client));
  }
};

}  // namespace detail

// The same as an Asio operation that runs on `executor` and completes through
// `token` (use_future, a callback, deferred, use_awaitable_t of another
// executor type): for a program that does not await on an
// awaitable<…, any_io_executor>. The client's executor is a strand of
// `executor`; the completion runs on the handler's own executor, or else on
// `executor`. The connect completes or fails at once (a Unix-domain connect
// never waits), so there is nothing to cancel.
template <boost::asio::completion_token_for<ConnectSignature> Token>
[[nodiscard]] auto connect_default(boost::asio::any_io_executor executor, Environment environment,
                                   Token&& token) {
  return boost::asio::async_initiate<Token, ConnectSignature>(
      [](auto handler, boost::asio::any_io_executor on, Environment of_call) {
        using Handler = decltype(handler);
        boost::asio::co_spawn(
            on, detail::connect_spawned(std::move(of_call)),
            detail::ConnectCompletion<Handler>{detail::HandOver<Handler>(std::move(handler), on)});
      },
      token, std::move(executor), std::move(environment));
}
template <boost::asio::completion_token_for<ConnectSignature> Token>
[[nodiscard]] auto connect_default(boost::asio::any_io_executor executor, Token&& token) {
  return connect_default(std::move(executor), process_environment, std::forward<Token>(token));
}

}  // namespace kelo_proc_sdk
