/*
 * Turns an install directory, an environment and a set of constants into one service registration
 * with two actions. build_catalogue settles both script paths and the socket directory first and
 * returns early if no socket directory is found, so a partly filled registration never gets out.
 * action_spec then expands the few values in which the actions differ, add_action collects the
 * results, and to_registration comes last, moving the plain values into the records. Nothing is
 * kept between calls: the service is passed by value and moved from step to step.
 */
#include "catalogue.hpp"

#include "cli.hpp"
#include "socket_dir.hpp"
#include <openrpc/error_text.hpp>
#include <openrpc/utf8.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

namespace kelo_orv {
namespace {

using kelo_proc_sdk::ActionSpec;
using kelo_proc_sdk::HealthCheck;
using kelo_proc_sdk::HealthCheckPolicy;
using kelo_proc_sdk::KillOther;
using kelo_proc_sdk::RetryPolicy;
using kelo_proc_sdk::StringList;

constexpr std::string_view context_name = "core";
// Serves both as the action's name and as the file name of its executable, so changing it changes
// the two together; the same holds for web_interface_name.
constexpr std::string_view backend_name = "kelo_orv";
constexpr std::string_view web_interface_name = "kelo_orv_ui";
// The variable the backend's logging reads its filter from.
constexpr std::string_view log_filter_variable = "KELO_LOG";

// Paths go to the process manager as JSON text; bytes that are not UTF-8
// become U+FFFD rather than making the request unwritable.
std::string path_text(const std::filesystem::path& path) {
  return openrpc::utf8::decode_lossy(path.native());
}

// Given "/run/k" and "rpc" this yields "/run/k/rpc.sock". A name starting with "/" would replace
// the directory, as path joining does with an absolute right-hand side.
std::string socket_in(const std::filesystem::path& program_socket_dir, std::string_view name) {
  return path_text(program_socket_dir / fmt::format("{}.sock", name));
}

std::optional<std::string> unless_empty(std::string text) {
  if (text.empty())
    return std::nullopt;
  return text;
}

std::optional<StringList> unless_empty(StringList list) {
  if (list.empty())
    return std::nullopt;
  return list;
}

// Both actions back off from a delay of 2 s; "stability_period_ms" is never set.
RetryPolicy retry_policy(std::int64_t max_attempts, std::optional<std::int64_t> max_delay_ms,
                         std::optional<std::int64_t> start_timeout_ms) {
  RetryPolicy policy;
  policy.backoff = true;
  policy.delay_ms = 2000;
  policy.max_attempts = max_attempts;
  policy.max_delay_ms = max_delay_ms;
  policy.start_timeout_ms = start_timeout_ms;
  return policy;
}

// What the two actions differ in; everything else they share.
struct ActionValues {
  // Only a view, so the text must live until action_spec has copied it; the constants above do.
  std::string_view name;
  std::string script;
  std::string socket;
  std::int64_t stop_timeout_ms;
  RetryPolicy retry_policy;
};

ActionSpec action_spec(ActionValues values) {
  ActionSpec spec;
  spec.name = std::string(values.name);
  spec.script = std::move(values.script);
  spec.interpreter = "exec";
  spec.stop_signal = "SIGTERM";
  spec.stop_timeout_ms = values.stop_timeout_ms;
  spec = kelo_proc_sdk::set_env(std::move(spec), std::string(log_filter_variable), "info");
  spec.retry_policy = values.retry_policy;
  spec.is_process = true;
  KillOther kill_other;
  // The socket is copied here because the health check below takes the original by move. Moving it
  // here instead would leave that check without its path.
  kill_other.socket = StringList{values.socket};
  spec.kill_other = std::move(kill_other);
  HealthCheck check;
  check.action = std::string(values.name);
  check.openrpc_socket = std::move(values.socket);
  // Every 2 s, 3 retries, 5 s start period, 5 s per probe.
  check.health_check_policy = HealthCheckPolicy{2000, 3, 5000, 5000};
  spec.health_checks = std::vector<HealthCheck>{std::move(check)};
  return spec;
}

}  // namespace

ServiceValues add_action(ServiceValues service, ActionSpec action) {
  // The name has to be copied before the action is moved from on the next line.
  service.action_names.push_back(action.name);
  service.actions.push_back(std::move(action));
  return service;
}

kelo_proc_sdk::ServiceRegistration to_registration(ServiceValues service) {
  kelo_proc_sdk::ServiceDefinition definition;
  definition.actions = unless_empty(std::move(service.action_names));
  definition.class_ = unless_empty(std::move(service.class_));
  if (service.critical)
    definition.critical = true;
  // With "after" = {"db"} and nothing required, the dependencies hold just "after"; with both
  // lists empty, as build_catalogue leaves them, the field stays absent.
  if (!service.requires_.empty() || !service.after.empty()) {
    kelo_proc_sdk::ServiceDependencies dependencies;
    dependencies.requires_ = unless_empty(std::move(service.requires_));
    dependencies.after = unless_empty(std::move(service.after));
    definition.dependencies = std::move(dependencies);
  }
  definition.description = unless_empty(std::move(service.description));
  definition.name = std::move(service.name);
  definition.status = unless_empty(std::move(service.status));
  return kelo_proc_sdk::ServiceRegistration{std::move(service.context_name), std::move(definition),
                                            std::move(service.actions)};
}

Outcome<std::string> component_socket_path(std::string_view name,
                                           const kelo_proc_sdk::Environment& environment) {
  auto dir = program_socket_dir(environment);
  if (!dir)
    return dir.error();
  return socket_in(*dir, name);
}

kelo_proc_sdk::Result<std::filesystem::path> install_directory() {
  std::error_code error;
  // The error_code overload reports a failure as a value instead of throwing. The link gives the
  // real file, so a program started through a symbolic link elsewhere still finds its own
  // directory: "/opt/k/kelo_orv" gives "/opt/k".
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return kelo_proc_sdk::Error{openrpc::error_text(error), {}};
  // A path converts to text implicitly, which would make it an Error too.
  return kelo_proc_sdk::Result<std::filesystem::path>(boost::system::in_place_value,
                                                      executable.parent_path());
}

Outcome<kelo_proc_sdk::ServiceRegistration> build_catalogue(
    const std::filesystem::path& install_dir, const kelo_proc_sdk::Environment& environment) {
  std::string backend_script = path_text(install_dir / backend_name);
  std::string web_interface_script = path_text(install_dir / web_interface_name);
  // One reading of the environment for both sockets.
  auto socket_dir = program_socket_dir(environment);
  if (!socket_dir)
    return socket_dir.error();
  // run_backend builds the same path itself as "rpc.sock"; the two must change together, or the
  // kill and health settings would point at another socket.
  std::string backend_socket = socket_in(*socket_dir, "rpc");
  std::string web_interface_socket = socket_in(*socket_dir, "ui");

  ActionSpec backend = action_spec({
      .name = backend_name,
      .script = std::move(backend_script),
      .socket = std::move(backend_socket),
      .stop_timeout_ms = 10000,
      .retry_policy = retry_policy(5, 60000, 30000),
  });
  ActionSpec web_interface = action_spec({
      .name = web_interface_name,
      .script = std::move(web_interface_script),
      .socket = std::move(web_interface_socket),
      .stop_timeout_ms = 5000,
      .retry_policy = retry_policy(3, std::nullopt, std::nullopt),
  });

  ServiceValues service{
      .context_name = std::string(context_name),
      .name = std::string(service_name),
      .description = std::string(about_text),
      .status = "start",
      .class_ = "user",
      .requires_ = {},
      .after = {},
      .critical = false,
      .action_names = {},
      .actions = {},
  };
  // The order of these two calls is the order of both lists in the registration: backend first,
  // then web interface.
  service = add_action(std::move(service), std::move(backend));
  service = add_action(std::move(service), std::move(web_interface));
  return to_registration(std::move(service));
}

// The install directory is looked up before the environment is read, so its error is the one
// returned when both would fail.
Outcome<kelo_proc_sdk::ServiceRegistration> build_catalogue() {
  auto install_dir = install_directory();
  if (!install_dir)
    return install_dir.error();
  return build_catalogue(*install_dir, kelo_proc_sdk::process_environment);
}

}  // namespace kelo_orv
