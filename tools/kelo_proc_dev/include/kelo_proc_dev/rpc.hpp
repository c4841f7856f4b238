// The JSON-RPC 2.0 envelope of the manager: takes one request body, checks
// the envelope, hands method and params to the methods, and writes the
// response body. Bad input of any kind becomes an error response; nothing
// here throws or touches a socket.
#pragma once

#include <kelo_proc_sdk/manager_error.hpp>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_proc_dev {

namespace rpc_code {
inline constexpr std::int64_t parse_error = -32700;
inline constexpr std::int64_t invalid_request = -32600;
inline constexpr std::int64_t method_not_found = -32601;
inline constexpr std::int64_t invalid_params = -32602;
// The manager's own errors, in the range JSON-RPC leaves to servers: the
// codes that its clients name by kelo_proc_sdk::ManagerError, which says
// what each means.
constexpr std::int64_t code_of(kelo_proc_sdk::ManagerError error) {
  return static_cast<std::int64_t>(error);
}
inline constexpr std::int64_t unknown_service =
    code_of(kelo_proc_sdk::ManagerError::service_not_set);
inline constexpr std::int64_t unknown_action = code_of(kelo_proc_sdk::ManagerError::action_not_set);
inline constexpr std::int64_t state_not_stored =
    code_of(kelo_proc_sdk::ManagerError::state_not_stored);
inline constexpr std::int64_t manager_stopping =
    code_of(kelo_proc_sdk::ManagerError::manager_stopping);
inline constexpr std::int64_t state_unusable = code_of(kelo_proc_sdk::ManagerError::state_unusable);
}  // namespace rpc_code

struct RpcFailure {
  std::int64_t code = 0;
  std::string message;
};

// A method's outcome: the "result" member as JSON text, or the error.
using MethodResult = boost::system::result<std::string, RpcFailure>;

class RpcMethods {
 public:
  virtual ~RpcMethods() = default;
  // `params` is an object, an array, or null when the request had none.
  // An unknown method is RpcFailure{method_not_found}.
  [[nodiscard]] virtual MethodResult call(std::string_view method,
                                          const boost::json::value& params) = 0;
};

// The response body for one request body; nothing for a notification.
[[nodiscard]] std::optional<std::string> handle_rpc(std::string_view body, RpcMethods& methods);

}  // namespace kelo_proc_dev
