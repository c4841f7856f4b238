// The process-manager client: the transport and the five typed calls that
// the register, start and stop sequences use. Built once per command run by
// connect_default (connect.hpp) and shared by const reference; its only
// changing state is the transport's request-id counter.
#pragma once

#include <kelo_proc_sdk/records.hpp>
#include <openrpc/rpc_error.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace kelo_proc_sdk {

class OpenRpcClient {
 public:
  explicit OpenRpcClient(openrpc::OpenRpcTransport transport) noexcept
      : transport_(std::move(transport)) {}

  [[nodiscard]] const openrpc::OpenRpcTransport& transport() const noexcept { return transport_; }

  // Each makes one JSON-RPC call with the next request id and returns the
  // decoded result, or the RpcError of the step that failed (connecting,
  // sending, reading, a JSON-RPC error object, a result of the wrong shape).
  // The params are built inside from the values given and owned by the call
  // for its whole run. With a deadline, a reply that is not whole by then
  // fails the call as a Transport error. Nothing is retried.

  // service.set with {"config":{"context_name":…,"service":…}}.
  [[nodiscard]] boost::asio::awaitable<openrpc::RpcResult<ServiceSetOutput>> service_set(
      std::string context_name, ServiceDefinition service,
      openrpc::ReplyDeadline deadline = std::nullopt) const;
  // action.set with {"spec":…}, in no context of its own.
  [[nodiscard]] boost::asio::awaitable<openrpc::RpcResult<ActionSetOutput>> action_set(
      ActionSpec spec, openrpc::ReplyDeadline deadline = std::nullopt) const;
  // service.restart, service.status and service.stop with {"name":…}.
  [[nodiscard]] boost::asio::awaitable<openrpc::RpcResult<ServiceRestartOutput>> service_restart(
      std::string name, openrpc::ReplyDeadline deadline = std::nullopt) const;
  [[nodiscard]] boost::asio::awaitable<openrpc::RpcResult<ServiceStatusOutput>> service_status(
      std::string name, openrpc::ReplyDeadline deadline = std::nullopt) const;
  [[nodiscard]] boost::asio::awaitable<openrpc::RpcResult<ServiceStopOutput>> service_stop(
      std::string name, openrpc::ReplyDeadline deadline = std::nullopt) const;

 private:
  openrpc::OpenRpcTransport transport_;
};

}  // namespace kelo_proc_sdk
