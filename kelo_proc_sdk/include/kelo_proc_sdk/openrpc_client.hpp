// The process-manager client: the transport and the five typed calls that
// the register, start and stop sequences use. Built by connect_default
// (connect.hpp) and shared by const reference; its only changing state is
// the transport's request-id counter. Each call is an Asio asynchronous
// operation: awaited by default, or completed through any completion token.
#pragma once

#include <kelo_proc_sdk/completion.hpp>
#include <kelo_proc_sdk/records.hpp>
#include <openrpc/forwarded_cancellation.hpp>
#include <openrpc/rpc_error.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace kelo_proc_sdk {

// The completion of a typed call: its decoded result or its RpcError.
template <class Output>
using CallSignature = void(openrpc::RpcResult<Output>);

// A completion token for a typed call with the result `Output`.
template <class Token, class Output>
concept CallToken = boost::asio::completion_token_for<Token, CallSignature<Output>>;

namespace detail {

// The error a call completes with when an exception came out of it (memory
// running out, nothing else is thrown inside): a Transport error whose code
// is the exception's (errc::not_enough_memory for std::bad_alloc, a
// system_error's own) or ClientError::fault.
[[nodiscard]] openrpc::RpcError fault_error(const std::exception_ptr& fault);

// The client's executor as given, when it is a strand already, else a
// strand of it.
[[nodiscard]] boost::asio::any_io_executor serialised(boost::asio::any_io_executor executor);

}  // namespace detail

class OpenRpcClient {
 public:
  using executor_type = boost::asio::any_io_executor;
  // A call written without a token is awaited.
  using default_token = boost::asio::use_awaitable_t<>;

  // The client's executor is a strand of `executor` (or `executor` itself
  // when it is a strand): every call made with a completion token runs
  // there, and its completion too when the handler has no executor of its
  // own (a plain callback). A call awaited without a token runs on its
  // coroutine's. Since the strand runs one handler at a time on any
  // executor, a cancellation emitted from a handler posted to
  // get_executor() never races the calls it cancels, even on a thread_pool.
  OpenRpcClient(executor_type executor, openrpc::OpenRpcTransport transport)
      : executor_(detail::serialised(std::move(executor))), transport_(std::move(transport)) {}
  // Moving a client while one of its calls runs is the caller's fault: a
  // call uses the client it was made on until it completes.
  OpenRpcClient(OpenRpcClient&&) noexcept = default;
  OpenRpcClient& operator=(OpenRpcClient&&) noexcept = default;

  [[nodiscard]] const executor_type& get_executor() const noexcept { return executor_; }
  [[nodiscard]] const openrpc::OpenRpcTransport& transport() const noexcept { return transport_; }

  // Each makes one JSON-RPC call with the next request id and completes with
  // the decoded result, or the RpcError of the step that failed (connecting,
  // sending, reading, a JSON-RPC error object, a result of the wrong shape).
  // The params are built inside from the values given and owned by the call
  // for its whole run. With a deadline (a steady_clock time point, or
  // openrpc::ReplyDeadline::within(length) for a failure text that names the
  // length), a reply that is not whole by then fails the call (code
  // ClientError::timeout, of the kind CallError::timeout); a terminal
  // cancellation through the token's cancellation slot fails it with
  // asio::error::operation_aborted (CallError::cancelled), whenever it
  // comes. No exception leaves a call. Nothing is retried. Any number of
  // calls may run at once on one client, which must outlive them.

  // service.set with {"config":{"context_name":…,"service":…}}.
  template <CallToken<ServiceSetOutput> Token = default_token>
  [[nodiscard]] auto service_set(std::string context_name, ServiceDefinition service,
                                 Token&& token = {}) const {
    return service_set(std::move(context_name), std::move(service), std::nullopt,
                       std::forward<Token>(token));
  }
  template <CallToken<ServiceSetOutput> Token = default_token>
  [[nodiscard]] auto service_set(std::string context_name, ServiceDefinition service,
                                 openrpc::ReplyDeadline deadline, Token&& token = {}) const {
    return run<ServiceSetOutput>(
        std::forward<Token>(token), [this, context = std::move(context_name),
                                     service = std::move(service), deadline]() mutable {
          return service_set_call(std::move(context), std::move(service), deadline);
        });
  }

  // action.set with {"spec":…}, in no context of its own.
  template <CallToken<ActionSetOutput> Token = default_token>
  [[nodiscard]] auto action_set(ActionSpec spec, Token&& token = {}) const {
    return action_set(std::move(spec), std::nullopt, std::forward<Token>(token));
  }
  template <CallToken<ActionSetOutput> Token = default_token>
  [[nodiscard]] auto action_set(ActionSpec spec, openrpc::ReplyDeadline deadline,
                                Token&& token = {}) const {
    return run<ActionSetOutput>(std::forward<Token>(token),
                                [this, spec = std::move(spec), deadline]() mutable {
                                  return action_set_call(std::move(spec), deadline);
                                });
  }

  // service.restart, service.status and service.stop with {"name":…}.
  template <CallToken<ServiceRestartOutput> Token = default_token>
  [[nodiscard]] auto service_restart(std::string name, Token&& token = {}) const {
    return service_restart(std::move(name), std::nullopt, std::forward<Token>(token));
  }
  template <CallToken<ServiceRestartOutput> Token = default_token>
  [[nodiscard]] auto service_restart(std::string name, openrpc::ReplyDeadline deadline,
                                     Token&& token = {}) const {
    return run<ServiceRestartOutput>(std::forward<Token>(token),
                                     [this, name = std::move(name), deadline]() mutable {
                                       return service_restart_call(std::move(name), deadline);
                                     });
  }

  template <CallToken<ServiceStatusOutput> Token = default_token>
  [[nodiscard]] auto service_status(std::string name, Token&& token = {}) const {
    return service_status(std::move(name), std::nullopt, std::forward<Token>(token));
  }
  template <CallToken<ServiceStatusOutput> Token = default_token>
  [[nodiscard]] auto service_status(std::string name, openrpc::ReplyDeadline deadline,
                                    Token&& token = {}) const {
    return run<ServiceStatusOutput>(std::forward<Token>(token),
                                    [this, name = std::move(name), deadline]() mutable {
                                      return service_status_call(std::move(name), deadline);
                                    });
  }

  template <CallToken<ServiceStopOutput> Token = default_token>
  [[nodiscard]] auto service_stop(std::string name, Token&& token = {}) const {
    return service_stop(std::move(name), std::nullopt, std::forward<Token>(token));
  }
  template <CallToken<ServiceStopOutput> Token = default_token>
  [[nodiscard]] auto service_stop(std::string name, openrpc::ReplyDeadline deadline,
                                  Token&& token = {}) const {
    return run<ServiceStopOutput>(std::forward<Token>(token),
                                  [this, name = std::move(name), deadline]() mutable {
                                    return service_stop_call(std::move(name), deadline);
                                  });
  }

 private:
  template <class Output>
  using Call = boost::asio::awaitable<openrpc::RpcResult<Output>>;

  // Hands the call's result to the handler (see completion.hpp); its
  // cancellation slot is bound around this by `run`. An exception out of the
  // call becomes its error, so that none leaves the library.
  template <class Handler>
  struct Completion {
    detail::HandOver<Handler> hand_over;

    template <class Result>
    void operator()(const std::exception_ptr& fault, Result result) {
      if (fault)
        result = detail::fault_error(fault);
      std::move(hand_over)(std::move(result));
    }
  };

  // The call as a spawned coroutine: it takes a cancellation as a value,
  // the error its wait ends with, never as an exception between two steps.
  template <class Output, class Make>
  [[nodiscard]] static Call<Output> spawned(Make make) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_return co_await make();
  }

  // Starts the call that `make` returns as an operation completed through
  // `token`. Awaited with the default token, it is the coroutine itself, on
  // the awaiting coroutine's executor and cancellation slot. Otherwise it is
  // spawned on the client's executor, where its connection is made, with the
  // handler's cancellation slot (carried as forward_cancellation says), and
  // completes on the handler's executor (the client's when it has none). Not
  // spawned on the handler's: use_future's stands for Asio's hidden system
  // pool, and the call's sockets would live there instead of on the
  // client's io_context.
  template <class Output, class Token, class Make>
  auto run(Token&& token, Make make) const {
    if constexpr (std::is_same_v<std::decay_t<Token>, default_token>) {
      return make();
    } else {
      return boost::asio::async_initiate<Token, CallSignature<Output>>(
          [on = executor_](auto handler, Make make_call) {
            auto slot = openrpc::forward_cancellation(
                boost::asio::get_associated_cancellation_slot(handler), on);
            using Handler = decltype(handler);
            boost::asio::co_spawn(
                on, spawned<Output>(std::move(make_call)),
                boost::asio::bind_cancellation_slot(
                    slot, Completion<Handler>{detail::HandOver<Handler>(std::move(handler), on)}));
          },
          token, std::move(make));
    }
  }

  [[nodiscard]] Call<ServiceSetOutput> service_set_call(std::string context_name,
                                                        ServiceDefinition service,
                                                        openrpc::ReplyDeadline deadline) const;
  [[nodiscard]] Call<ActionSetOutput> action_set_call(ActionSpec spec,
                                                      openrpc::ReplyDeadline deadline) const;
  [[nodiscard]] Call<ServiceRestartOutput> service_restart_call(
      std::string name, openrpc::ReplyDeadline deadline) const;
  [[nodiscard]] Call<ServiceStatusOutput> service_status_call(
      std::string name, openrpc::ReplyDeadline deadline) const;
  [[nodiscard]] Call<ServiceStopOutput> service_stop_call(std::string name,
                                                          openrpc::ReplyDeadline deadline) const;

  executor_type executor_;
  openrpc::OpenRpcTransport transport_;
};

}  // namespace kelo_proc_sdk
