// The process-manager client: the transport and the five typed calls that
// the register, start and stop sequences use. Built once per command run by
// connect_default (factory.hpp) and shared by const reference; its only
// changing state is the transport's request-id counter.
#pragma once

#include <kelo_proc_sdk/records.hpp>
#include <openrpc/rpc_error.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/awaitable.hpp>

namespace kelo_proc_sdk {

class OpenRpcClient {
 public:
  explicit OpenRpcClient(openrpc::OpenRpcTransport transport) noexcept
      : transport_(std::move(transport)) {}

  [[nodiscard]] const openrpc::OpenRpcTransport& transport() const noexcept { return transport_; }

  // Each is one JSON-RPC call; the params are owned by the call for its
  // whole run. Pass a named record (moved in) or a function's result, not a
  // braced temporary: g++ 12 mis-relocates braced aggregate temporaries that
  // live across a co_await, leaving a std::string's inline buffer dangling.
  // With a deadline, a reply that is not whole by then fails the call as a
  // Transport error.
  [[nodiscard]] boost::asio::awaitable<openrpc::RpcResult<ServiceSetOutput>> service_set(
      ServiceSetInput params, openrpc::ReplyDeadline deadline = std::nullopt) const;
  [[nodiscard]] boost::asio::awaitable<openrpc::RpcResult<ActionSetOutput>> action_set(
      ActionSetInput params, openrpc::ReplyDeadline deadline = std::nullopt) const;
  [[nodiscard]] boost::asio::awaitable<openrpc::RpcResult<ServiceRestartOutput>> service_restart(
      ServiceNameInput params, openrpc::ReplyDeadline deadline = std::nullopt) const;
  [[nodiscard]] boost::asio::awaitable<openrpc::RpcResult<ServiceStatusOutput>> service_status(
      ServiceNameInput params, openrpc::ReplyDeadline deadline = std::nullopt) const;
  [[nodiscard]] boost::asio::awaitable<openrpc::RpcResult<ServiceStopOutput>> service_stop(
      ServiceStopInput params, openrpc::ReplyDeadline deadline = std::nullopt) const;

 private:
  openrpc::OpenRpcTransport transport_;
};

}  // namespace kelo_proc_sdk
