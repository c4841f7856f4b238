#include <kelo_proc_sdk/openrpc_client.hpp>
#include <openrpc/call.hpp>

namespace kelo_proc_sdk {

using boost::asio::awaitable;
using openrpc::ReplyDeadline;
using openrpc::RpcResult;

// Every params record is a named local of the call, built before the
// co_await, never a braced temporary inside it: g++ 12 relocates a braced
// aggregate temporary that lives across a suspension without fixing up its
// members, so a std::string's inline buffer dangles (asan finds it; clang is
// fine). That is why the calls take plain values and build the records here,
// and why callers may write any natural call.

namespace {

// The calls whose params are a service's name alone. `method` is a literal.
template <class Output, class Params>
awaitable<RpcResult<Output>> call_for_name(const openrpc::OpenRpcTransport& transport,
                                           std::string_view method, std::string name,
                                           ReplyDeadline deadline) {
  Params params;
  params.name = std::move(name);
  co_return co_await openrpc::call<Output>(transport, method, params, deadline);
}

}  // namespace

awaitable<RpcResult<ServiceSetOutput>> OpenRpcClient::service_set_call(
    std::string context_name, ServiceDefinition service, ReplyDeadline deadline) const {
  ServiceSetInput params;
  params.config.context_name = std::move(context_name);
  params.config.service = std::move(service);
  co_return co_await openrpc::call<ServiceSetOutput>(transport_, "service.set", params, deadline);
}

awaitable<RpcResult<ActionSetOutput>> OpenRpcClient::action_set_call(ActionSpec spec,
                                                                     ReplyDeadline deadline) const {
  ActionSetInput params;
  params.spec = std::move(spec);
  co_return co_await openrpc::call<ActionSetOutput>(transport_, "action.set", params, deadline);
}

awaitable<RpcResult<ServiceRestartOutput>> OpenRpcClient::service_restart_call(
    std::string name, ReplyDeadline deadline) const {
  return call_for_name<ServiceRestartOutput, ServiceNameInput>(transport_, "service.restart",
                                                               std::move(name), deadline);
}

awaitable<RpcResult<ServiceStatusOutput>> OpenRpcClient::service_status_call(
    std::string name, ReplyDeadline deadline) const {
  return call_for_name<ServiceStatusOutput, ServiceNameInput>(transport_, "service.status",
                                                              std::move(name), deadline);
}

awaitable<RpcResult<ServiceStopOutput>> OpenRpcClient::service_stop_call(
    std::string name, ReplyDeadline deadline) const {
  return call_for_name<ServiceStopOutput, ServiceStopInput>(transport_, "service.stop",
                                                            std::move(name), deadline);
}

}  // namespace kelo_proc_sdk
