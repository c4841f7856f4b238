// The manager's methods: the stored definitions of actions and services and
// the five calls of the product's client (action.set, service.set,
// service.restart, service.status, service.stop), on top of the supervisor
// that runs the processes. Params are read with the client library's own
// records and reader, so both ends agree on every member.
//
// Actions are stored by name; services by context and name. A call that
// names a service without a context finds it in whichever context holds
// that name, and is refused when several do.
#pragma once

#include <kelo_proc_sdk/records.hpp>

#include <kelo_proc_dev/process_control.hpp>
#include <kelo_proc_dev/rpc.hpp>
#include <kelo_proc_dev/supervisor.hpp>
#include <map>
#include <optional>
#include <string>

namespace kelo_proc_dev {

// Used when an action leaves them out.
inline constexpr std::int64_t default_stop_timeout_ms = 10000;
inline constexpr std::int64_t default_retry_delay_ms = 1000;

class Manager final : public RpcMethods {
 public:
  explicit Manager(Supervisor& supervisor) : supervisor_(supervisor) {}

  [[nodiscard]] MethodResult call(std::string_view method,
                                  const boost::json::value& params) override;

 private:
  [[nodiscard]] MethodResult action_set(const boost::json::value& params);
  [[nodiscard]] MethodResult service_set(const boost::json::value& params);
  [[nodiscard]] MethodResult service_restart(const boost::json::value& params);
  [[nodiscard]] MethodResult service_status(const boost::json::value& params);
  [[nodiscard]] MethodResult service_stop(const boost::json::value& params);
  [[nodiscard]] boost::system::result<ServiceKey, RpcFailure> find_service(
      const std::string& name, const std::optional<std::string>& context) const;
  // The stored service that params of type Input name by "name" and "context".
  template <class Input>
  [[nodiscard]] boost::system::result<ServiceKey, RpcFailure> addressed_service(
      const boost::json::value& params) const;

  struct StoredAction {
    kelo_proc_sdk::ActionSpec spec;
    LaunchPlan plan;
  };

  Supervisor& supervisor_;
  std::map<std::string, StoredAction> actions_;
  std::map<ServiceKey, kelo_proc_sdk::ServiceDefinition> services_;
};

// What the manager will run for an action, or why it cannot: the failure
// names the member at fault, such as "spec.stop_signal".
[[nodiscard]] boost::system::result<LaunchPlan, RpcFailure> make_plan(
    const kelo_proc_sdk::ActionSpec& spec);

}  // namespace kelo_proc_dev
