#include <kelo_proc_sdk/openrpc_client.hpp>
#include <openrpc/call.hpp>

namespace kelo_proc_sdk {

using boost::asio::awaitable;
using openrpc::RpcResult;

awaitable<RpcResult<ServiceSetOutput>> OpenRpcClient::service_set(
    ServiceSetInput params, openrpc::ReplyDeadline deadline) const {
  co_return co_await openrpc::call<ServiceSetOutput>(transport_, "service.set", params, deadline);
}

awaitable<RpcResult<ActionSetOutput>> OpenRpcClient::action_set(
    ActionSetInput params, openrpc::ReplyDeadline deadline) const {
  co_return co_await openrpc::call<ActionSetOutput>(transport_, "action.set", params, deadline);
}

awaitable<RpcResult<ServiceRestartOutput>> OpenRpcClient::service_restart(
    ServiceNameInput params, openrpc::ReplyDeadline deadline) const {
  co_return co_await openrpc::call<ServiceRestartOutput>(transport_, "service.restart", params,
                                                         deadline);
}

awaitable<RpcResult<ServiceStatusOutput>> OpenRpcClient::service_status(
    ServiceNameInput params, openrpc::ReplyDeadline deadline) const {
  co_return co_await openrpc::call<ServiceStatusOutput>(transport_, "service.status", params,
                                                        deadline);
}

awaitable<RpcResult<ServiceStopOutput>> OpenRpcClient::service_stop(
    ServiceStopInput params, openrpc::ReplyDeadline deadline) const {
  co_return co_await openrpc::call<ServiceStopOutput>(transport_, "service.stop", params, deadline);
}

}  // namespace kelo_proc_sdk
