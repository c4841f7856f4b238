// Names for the process manager's own JSON-RPC error codes, so that a program
// asks `error.code() == ManagerError::service_not_set` of a call's RpcError
// instead of comparing numbers. They are error conditions: the codes
// themselves stay the peer's, in openrpc::rpc_category().
#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_condition.hpp>
#include <boost/system/is_error_condition_enum.hpp>

#include <type_traits>

namespace kelo_proc_sdk {

enum class ManagerError {
  // The named service (in the named context, if one was given) was never set.
  service_not_set = -32001,
  // An action that a call names was never set.
  action_not_set = -32002,
  // The manager could not store its state; nothing of the call took effect.
  state_not_stored = -32003,
  // The manager has begun its shutdown and takes no more requests.
  manager_stopping = -32004,
  // The manager found a state file it cannot use: it takes no work until it
  // is restarted with the file repaired or moved away; the message says
  // which file and why.
  state_unusable = -32005,
};

[[nodiscard]] const boost::system::error_category& manager_category() noexcept;

[[nodiscard]] inline boost::system::error_condition make_error_condition(ManagerError e) noexcept {
  return {static_cast<int>(e), manager_category()};
}

}  // namespace kelo_proc_sdk

template <>
struct boost::system::is_error_condition_enum<kelo_proc_sdk::ManagerError> : std::true_type {};
