#include <kelo_proc_sdk/openrpc_client.hpp>
#include <openrpc/call.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <exception>
#include <new>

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

namespace detail {

openrpc::RpcError fault_error(const std::exception_ptr& fault) {
  boost::system::error_code code = openrpc::ClientError::fault;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc& e) {
    code = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    what = e.what();
  } catch (const boost::system::system_error& e) {
    code = e.code();
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return openrpc::RpcError{
      openrpc::RpcError::Transport{fmt::format("The call failed: {}", what), code}};
}

boost::asio::any_io_executor serialised(boost::asio::any_io_executor executor) {
  using boost::asio::strand;
  if (executor.target<strand<boost::asio::any_io_executor>>() != nullptr ||
      executor.target<strand<boost::asio::io_context::executor_type>>() != nullptr)
    return executor;
  return boost::asio::make_strand(std::move(executor));
}

}  // namespace detail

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
