// The records exchanged with the process manager: the params of the five
// methods, the service and action definitions inside them, and the results.
// Member order is wire order; std::optional marks an optional member, which
// starts absent and is left out of the JSON when absent (an absent list and a
// present empty one differ on the wire). Read and written by openrpc/json.hpp.
//
// Every record that holds text or a list declares its constructors, so it is
// not an aggregate: g++ 12 destroys a braced aggregate temporary wrongly when
// it lives across a co_await (`co_await client.action_set(ActionSpec{})` would
// free an address twice), including one nested in an argument. With a
// constructor the same braced forms are safe, and a designated temporary,
// which only an aggregate takes, fails to compile instead of crashing. The
// records of numbers and flags alone are trivially destroyed and stay
// aggregates.
#pragma once

#include <boost/describe/class.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo_proc_sdk {

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// ---- Service definition: params of service.set ----

struct ServiceDependencies {
  ServiceDependencies() = default;
  std::optional<StringList> after;
  std::optional<StringList> conflicts;
  std::optional<StringList> requires_;
  std::optional<StringList> wants;
  friend bool operator==(const ServiceDependencies&, const ServiceDependencies&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceDependencies, (), (after, conflicts, requires_, wants))

struct ServiceDefinition {
  ServiceDefinition() = default;
  explicit ServiceDefinition(std::string service_name) : name(std::move(service_name)) {}
  std::optional<StringList> actions;  // names stored with action.set beforehand
  std::optional<std::string> class_;
  std::optional<bool> critical;
  std::optional<ServiceDependencies> dependencies;
  std::optional<std::string> description;
  std::string name;
  std::optional<std::string> status;
  friend bool operator==(const ServiceDefinition&, const ServiceDefinition&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceDefinition, (),
                      (actions, class_, critical, dependencies, description, name, status))

struct ServiceConfig {
  ServiceConfig() = default;
  ServiceConfig(std::string in_context, ServiceDefinition definition)
      : context_name(std::move(in_context)), service(std::move(definition)) {}
  std::string context_name;  // written even when empty
  ServiceDefinition service;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceConfig, (), (context_name, service))

struct ServiceSetInput {
  ServiceSetInput() = default;
  explicit ServiceSetInput(ServiceConfig service_config) : config(std::move(service_config)) {}
  ServiceConfig config;
  friend bool operator==(const ServiceSetInput&, const ServiceSetInput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceSetInput, (), (config))

// ---- Action definition: params of action.set ----

struct ActionDependency {
  ActionDependency() = default;
  ActionDependency(std::string on_action, std::optional<std::string> type)
      : action(std::move(on_action)), dep_type(std::move(type)) {}
  std::string action;
  std::optional<std::string> dep_type;
  friend bool operator==(const ActionDependency&, const ActionDependency&) = default;
};
BOOST_DESCRIBE_STRUCT(ActionDependency, (), (action, dep_type))

// Durations are milliseconds, except "retries", a count.
struct HealthCheckPolicy {
  std::optional<std::int64_t> interval_ms;
  std::optional<std::int64_t> retries;
  std::optional<std::int64_t> start_period_ms;
  std::optional<std::int64_t> timeout_ms;
  friend bool operator==(const HealthCheckPolicy&, const HealthCheckPolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(HealthCheckPolicy, (), (interval_ms, retries, start_period_ms, timeout_ms))

struct HealthCheck {
  HealthCheck() = default;
  std::optional<std::string> action;
  std::optional<HealthCheckPolicy> health_check_policy;
  std::optional<std::string> http_url;
  std::optional<std::string> openrpc_http_url;
  std::optional<std::string> openrpc_socket;
  std::optional<std::int64_t> tcp_port;
  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};
BOOST_DESCRIBE_STRUCT(HealthCheck, (),
                      (action, health_check_policy, http_url, openrpc_http_url, openrpc_socket,
                       tcp_port))

struct KillOther {
  KillOther() = default;
  std::optional<std::string> action;
  std::optional<std::vector<std::int64_t>> port;
  std::optional<StringList> process_filters;
  std::optional<StringList> socket;
  friend bool operator==(const KillOther&, const KillOther&) = default;
};
BOOST_DESCRIBE_STRUCT(KillOther, (), (action, port, process_filters, socket))

struct RetryPolicy {
  std::optional<bool> backoff;
  std::optional<std::int64_t> delay_ms;
  std::optional<std::int64_t> max_attempts;
  std::optional<std::int64_t> max_delay_ms;
  std::optional<std::int64_t> stability_period_ms;
  std::optional<std::int64_t> start_timeout_ms;
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(RetryPolicy, (),
                      (backoff, delay_ms, max_attempts, max_delay_ms, stability_period_ms,
                       start_timeout_ms))

struct SchedulePolicy {
  SchedulePolicy() = default;
  std::optional<std::string> cron;
  std::optional<std::int64_t> end_time;
  std::optional<std::int64_t> interval_ms;
  std::optional<std::int64_t> nr_of_instances;
  std::optional<std::int64_t> start_time;
  friend bool operator==(const SchedulePolicy&, const SchedulePolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(SchedulePolicy, (),
                      (cron, end_time, interval_ms, nr_of_instances, start_time))

struct ActionSpec {
  ActionSpec() = default;
  // The two members every action needs; the optional ones are set by name.
  ActionSpec(std::string action_name, std::string action_script)
      : name(std::move(action_name)), script(std::move(action_script)) {}
  std::optional<std::vector<ActionDependency>> depends_on;
  std::optional<std::string> description;
  std::optional<std::string> dir;
  std::optional<StringMap> env;  // sorted by name on the wire
  std::optional<std::vector<HealthCheck>> health_checks;
  std::optional<std::string> interpreter;  // "exec": `script` is an executable's path
  std::optional<bool> is_process;
  std::optional<KillOther> kill_other;
  std::optional<std::int64_t> log_level_max;
  std::string name;
  std::optional<RetryPolicy> retry_policy;
  std::optional<SchedulePolicy> schedule_policy;
  std::string script;
  std::optional<std::string> stop_signal;  // such as "SIGTERM"
  std::optional<std::int64_t> stop_timeout_ms;
  std::optional<StringList> tags;
  std::optional<std::int64_t> timeout_ms;
  std::optional<bool> tty;
  friend bool operator==(const ActionSpec&, const ActionSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(ActionSpec, (),
                      (depends_on, description, dir, env, health_checks, interpreter, is_process,
                       kill_other, log_level_max, name, retry_policy, schedule_policy, script,
                       stop_signal, stop_timeout_ms, tags, timeout_ms, tty))

struct ActionSetInput {
  ActionSetInput() = default;
  ActionSetInput(ActionSpec action, std::optional<std::string> in_context = std::nullopt)
      : spec(std::move(action)), context(std::move(in_context)) {}
  ActionSpec spec;
  std::optional<std::string> context;
  friend bool operator==(const ActionSetInput&, const ActionSetInput&) = default;
};
BOOST_DESCRIBE_STRUCT(ActionSetInput, (), (spec, context))

// Returns `spec` with `name` set to `value` in its environment, which becomes
// a present map first if it was absent; an earlier value of `name` is
// replaced.
[[nodiscard]] ActionSpec set_env(ActionSpec spec, std::string name, std::string value);

// ---- Params of service.restart, service.status and service.stop ----

struct ServiceNameInput {
  ServiceNameInput() = default;
  ServiceNameInput(std::string service_name, std::optional<std::string> in_context = std::nullopt)
      : name(std::move(service_name)), context(std::move(in_context)) {}
  std::string name;
  std::optional<std::string> context;
  friend bool operator==(const ServiceNameInput&, const ServiceNameInput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceNameInput, (), (name, context))

struct ServiceStopInput {
  ServiceStopInput() = default;
  ServiceStopInput(std::string service_name, std::optional<std::string> in_context = std::nullopt,
                   std::optional<bool> remove = std::nullopt)
      : name(std::move(service_name)), context(std::move(in_context)), remove_jobs(remove) {}
  std::string name;
  std::optional<std::string> context;
  std::optional<bool> remove_jobs;
  friend bool operator==(const ServiceStopInput&, const ServiceStopInput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceStopInput, (), (name, context, remove_jobs))

// ---- Results ----

struct ServiceSetOutput {
  bool ok = false;
  friend bool operator==(const ServiceSetOutput&, const ServiceSetOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceSetOutput, (), (ok))

struct ActionSetOutput {
  bool ok = false;
  friend bool operator==(const ActionSetOutput&, const ActionSetOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ActionSetOutput, (), (ok))

struct ServiceRestartOutput {
  std::int64_t job_id = 0;
  bool ok = false;
  friend bool operator==(const ServiceRestartOutput&, const ServiceRestartOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceRestartOutput, (), (job_id, ok))

// `state` is the process manager's word for the service's condition
// ("running", "exited", ...); `pid` is present while a process runs.
struct ServiceStatusOutput {
  ServiceStatusOutput() = default;
  std::optional<std::int64_t> current_run_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> restarts;
  std::optional<std::string> state;
  friend bool operator==(const ServiceStatusOutput&, const ServiceStatusOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceStatusOutput, (), (current_run_id, name, pid, restarts, state))

struct ServiceStopOutput {
  std::int64_t cancelled = 0;
  bool ok = false;
  friend bool operator==(const ServiceStopOutput&, const ServiceStopOutput&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceStopOutput, (), (cancelled, ok))

// ---- In memory only ----

// One service with the actions that make it up, in registration order. Never
// sent as one piece: each action goes out with action.set, the service with
// service.set.
struct ServiceRegistration {
  ServiceRegistration() = default;
  ServiceRegistration(std::string in_context, ServiceDefinition definition,
                      std::vector<ActionSpec> service_actions)
      : context_name(std::move(in_context)),
        service(std::move(definition)),
        actions(std::move(service_actions)) {}
  std::string context_name;
  ServiceDefinition service;
  std::vector<ActionSpec> actions;
  friend bool operator==(const ServiceRegistration&, const ServiceRegistration&) = default;
};

}  // namespace kelo_proc_sdk
