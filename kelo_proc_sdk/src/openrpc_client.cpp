#include <kelo_proc_sdk/openrpc_client.hpp>
#include <openrpc/call.hpp>

namespace kelo_proc_sdk {

using boost::asio::awaitable;
using openrpc::RpcResult;

awaitable<RpcResult<ServiceSetOutput>> OpenRpcClient::service_set(ServiceSetInput params) const {
  co_return co_await openrpc::call<ServiceSetOutput>(transport_, "service.set", params);
}

awaitable<RpcResult<ActionSetOutput>> OpenRpcClient::action_set(ActionSetInput params) const {
  co_return co_await openrpc::call<ActionSetOutput>(transport_, "action.set", params);
}

awaitable<RpcResult<ServiceRestartOutput>> OpenRpcClient::service_restart(
    ServiceNameInput params) const {
  co_return co_await openrpc::call<ServiceRestartOutput>(transport_, "service.restart", params);
}

awaitable<RpcResult<ServiceStatusOutput>> OpenRpcClient::service_status(
    ServiceNameInput params) const {
  co_return co_await openrpc::call<ServiceStatusOutput>(transport_, "service.status", params);
}

awaitable<RpcResult<ServiceStopOutput>> OpenRpcClient::service_stop(ServiceStopInput params) const {
  co_return co_await openrpc::call<ServiceStopOutput>(transport_, "service.stop", params);
}

}  // namespace kelo_proc_sdk
