/*
 * Answers the JSON-RPC methods that define actions and services and start, stop and report on
 * them. Definitions and each service's wanted state live in maps held in memory; a state file
 * keeps a journal of their changes, and a supervisor does the running. A call that changes
 * something parses its params, checks them, stores a journal record, then updates the maps, and
 * for a restart or stop turns to the supervisor last. Memory must not change before the record is
 * stored, since a whole-state write is built from the maps plus that one change. At start,
 * restore() fills the maps and resume() then runs what was wanted started.
 */
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/manager.hpp>
#include <openrpc/json.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <string_view>

namespace kelo_proc_dev {
namespace sdk = kelo_proc_sdk;
namespace {

constexpr std::string_view invalid_params_prefix = "Invalid params: ";

// The member is the dotted path within params, so "spec.name" with "must not be empty" reads
// "Invalid params: spec.name: must not be empty".
RpcFailure invalid_params(std::string_view member, std::string_view what) {
  return {rpc_code::invalid_params, fmt::format("{}{}: {}", invalid_params_prefix, member, what)};
}

// Null counts as missing params and gets a message of its own; an array is refused because only
// by-name params are read. What read_json rejects comes back with its own message behind the same
// prefix.
template <class T>
boost::system::result<T, RpcFailure> read_params(const boost::json::value& params) {
  if (params.is_null()) {
    return RpcFailure{rpc_code::invalid_params, "Invalid params: params are missing"};
  }
  if (!params.is_object()) {
    return RpcFailure{rpc_code::invalid_params,
                      "Invalid params: params must be an object (by-name)"};
  }
  auto record = openrpc::read_json<T>(params);
  if (!record) {
    return RpcFailure{rpc_code::invalid_params, "Invalid params: " + record.error().message()};
  }
  return std::move(*record);
}

std::string ok_result() {
  return R"({"ok":true})";
}

}  // namespace

// Shutting down is checked before unusable state, so a manager that is both answers that it is
// stopping. The failure carries the reason given to begin_shutdown() or refuse_all().
MethodResult Manager::call(std::string_view method, const boost::json::value& params) {
  if (stopping_) {
    return RpcFailure{
        rpc_code::manager_stopping,
        fmt::format("the manager is stopping ({}); it serves no more requests", *stopping_)};
  }
  if (unusable_)
    return RpcFailure{rpc_code::state_unusable, *unusable_};
  // A stop whose record could not be written is tried again before the next call does its work, so
  // that its record precedes the one this call may write. A failure here does not fail the call:
  // the stop stays pending. service.status is answered without this attempt.
  if (!unstored_.empty() && method != "service.status")
    store_pending();
  if (method == "action.set")
    return action_set(params);
  if (method == "service.set")
    return service_set(params);
  if (method == "service.restart")
    return service_restart(params);
  if (method == "service.status")
    return service_status(params);
  if (method == "service.stop")
    return service_stop(params);
  if (method == service_list_method)
    return service_list(params);
  return RpcFailure{rpc_code::method_not_found, fmt::format("Method not found: {}", method)};
}

// Nothing is kept unless each step passes: the spec must make a plan, the count and sizes must
// fit, and the record must be stored. The plan is made now and kept with the spec, so a later
// restart only copies it.
MethodResult Manager::action_set(const boost::json::value& params) {
  auto input = read_params<sdk::ActionSetInput>(params);
  if (!input)
    return input.error();
  auto plan = make_plan(input->spec);
  if (!plan)
    return invalid_params(plan.error().member, plan.error().what);
  // Copied because the spec is moved into the record below, while the name is still needed as the
  // map key.
  const std::string name = input->spec.name;
  JournalRecord change;
  change.action.emplace();
  change.action->spec = std::move(input->spec);
  const std::string line = encode_record(change);
  const auto found = actions_.find(name);
  // The count is held against the limit only for a new name; replacing an action still works when
  // max_actions are set.
  if (found == actions_.end() && actions_.size() >= max_actions) {
    return invalid_params("spec.name",
                          fmt::format("a new action would make {} actions, more than the {} that "
                                      "may be stored",
                                      actions_.size() + 1, max_actions));
  }
  // The size of the record this one takes the place of, or 0 for a new action. It is part of
  // state_bytes_ already, so subtracting it cannot go below zero.
  const std::size_t replaced = found == actions_.end() ? 0 : found->second.stored_bytes;
  if (auto fits = check_size("spec", "action", line.size(), replaced); !fits)
    return fits.error();
  // The same definition again changes nothing, so nothing is written.
  if (found == actions_.end() || found->second.spec != change.action->spec) {
    if (auto written = store(change, line); !written)
      return written.error();
  }
  // With 1000 bytes in all, a 200-byte record replaced by one of 250 leaves 1050.
  state_bytes_ = state_bytes_ - replaced + line.size();
  actions_.insert_or_assign(
      name, StoredAction{std::move(change.action->spec), std::move(*plan), line.size()});
  // After the map is updated, because a compaction writes snapshot() of the maps; called earlier,
  // it would write a state without this change.
  stored();
  spdlog::info("action {} set", name);
  return ok_result();
}

// The names of the service's actions are not looked up here, so a service may be set before its
// actions; plans_of() checks them at a restart.
MethodResult Manager::service_set(const boost::json::value& params) {
  auto input = read_params<sdk::ServiceSetInput>(params);
  if (!input)
    return input.error();
  if (input->config.service.name.empty())
    return invalid_params("config.service.name", "must not be empty");
  // Made before the config is moved into the record, which would leave these strings unspecified.
  ServiceKey key{input->config.context_name, input->config.service.name};
  JournalRecord change;
  change.service = std::move(input->config);
  const std::string line = encode_record(change);
  const auto found = services_.find(key);
  if (found == services_.end() && services_.size() >= max_services) {
    return invalid_params("config.service.name",
                          fmt::format("a new service would make {} services, more than the {} "
                                      "that may be stored",
                                      services_.size() + 1, max_services));
  }
  const std::size_t replaced = found == services_.end() ? 0 : found->second.stored_bytes;
  if (auto fits = check_size("config", "service", line.size(), replaced); !fits)
    return fits.error();
  // Comparing the definition alone is enough, as the context is part of the key that found the
  // entry.
  if (found == services_.end() || found->second.definition != change.service->service) {
    if (auto written = store(change, line); !written)
      return written.error();
  }
  state_bytes_ = state_bytes_ - replaced + line.size();
  // A new definition does not change what the service was asked to be.
  auto& entry = services_[key];
  entry.definition = std::move(change.service->service);
  entry.stored_bytes = line.size();
  stored();
  supervisor_.define(key);
  spdlog::info("service {} set in context \"{}\"", key.name, key.context);
  return ok_result();
}

// Two limits apply: one record's size, then the sum over the definitions once this one has
// replaced its predecessor. The sizes are those of the encoded journal lines, not of the request.
// Wanted-state records are not counted in state_bytes_.
boost::system::result<void, RpcFailure> Manager::check_size(std::string_view member,
                                                            std::string_view kind,
                                                            std::size_t bytes,
                                                            std::size_t replaced) const {
  if (bytes > max_definition_bytes) {
    return invalid_params(member, fmt::format("the {} is {} bytes as stored, more than the {} "
                                              "one may be",
                                              kind, bytes, max_definition_bytes));
  }
  const std::size_t total = state_bytes_ - replaced + bytes;
  if (total > max_state_bytes) {
    return invalid_params(member, fmt::format("the stored state would grow to {} bytes, more "
                                              "than the {} it may be",
                                              total, max_state_bytes));
  }
  return {};
}

// The plans come first, so a service with an unset action is refused before its wanted state
// changes. The wanted state is stored next, and if that fails nothing is restarted; service_stop()
// differs there and goes ahead.
MethodResult Manager::service_restart(const boost::json::value& params) {
  const auto key = addressed_service<sdk::ServiceNameInput>(params);
  if (!key)
    return key.error();
  auto plans = plans_of(*key);
  if (!plans)
    return plans.error();
  if (auto wanted = want(*key, wanted_started); !wanted)
    return wanted.error();
  const std::int64_t job = supervisor_.restart(*key, std::move(*plans));
  return openrpc::to_json(sdk::ServiceRestartOutput{job, true});
}

// The key must be in the map, as at() throws otherwise; callers pass a key they have just found.
// Plans are copied in the order the definition lists its actions, and the first unset name ends
// the search. A definition without an action list is treated like an empty one and refused.
boost::system::result<std::vector<LaunchPlan>, RpcFailure> Manager::plans_of(
    const ServiceKey& key) const {
  const auto& definition = services_.at(key).definition;
  std::vector<LaunchPlan> plans;
  for (const auto& action_name : definition.actions.value_or(sdk::StringList{})) {
    const auto found = actions_.find(action_name);
    if (found == actions_.end()) {
      return RpcFailure{rpc_code::unknown_action,
                        fmt::format(R"(service "{}" names action "{}", which is not set)", key.name,
                                    action_name)};
    }
    plans.push_back(found->second.plan);
  }
  if (plans.empty()) {
    return RpcFailure{rpc_code::unknown_action,
                      fmt::format(R"(service "{}" has no actions to run)", key.name)};
  }
  return plans;
}

MethodResult Manager::service_status(const boost::json::value& params) {
  const auto key = addressed_service<sdk::ServiceNameInput>(params);
  if (!key)
    return key.error();
  const auto snapshot = supervisor_.status(*key);
  sdk::ServiceStatusOutput output;
  output.name = key->name;
  // Without a snapshot from the supervisor only the name is filled in, and the other members keep
  // their defaults.
  if (snapshot) {
    output.current_run_id = snapshot->current_run_id;
    output.pid = snapshot->pid;
    output.restarts = snapshot->restarts;
    output.state = std::string(state_word(snapshot->state));
  }
  return openrpc::to_json(output);
}

// A stop is carried out even when it cannot be stored. Repeating a stop that is already wanted
// writes no new record through want(), but still reaches the supervisor.
MethodResult Manager::service_stop(const boost::json::value& params) {
  const auto key = addressed_service<sdk::ServiceStopInput>(params);
  if (!key)
    return key.error();
  if (auto wanted = want(*key, wanted_stopped); !wanted) {
    // want() left the entry unchanged when its write failed, so memory is set here by hand. The
    // key in unstored_ is what brings the record back to store_pending(): a later want() for the
    // same state would see no difference and write nothing.
    if (wanted.error().code != rpc_code::state_not_stored)
      return wanted.error();
    // The write's failure is logged already; the stop goes ahead.
    services_.at(*key).wanted = std::string(wanted_stopped);
    unstored_.insert(*key);
    spdlog::warn(
        "service {} is stopped though its wanted state could not be stored; it is "
        "stored with the next write that succeeds",
        key->name);
  }
  const std::int64_t cancelled = supervisor_.stop(*key);
  return openrpc::to_json(sdk::ServiceStopOutput{cancelled, true});
}

// Built from the defined services, with the supervisor's snapshot laid over each where it has one.
// A service without a snapshot is listed as created, with no pids.
ServiceListOutput Manager::list() const {
  ServiceListOutput output;
  for (const auto& [key, entry] : services_) {
    const auto snapshot = supervisor_.status(key);
    const std::string state(state_word(snapshot ? snapshot->state : ServiceState::created));
    std::vector<ActionListEntry> actions;
    for (const auto& action : snapshot ? snapshot->actions : std::vector<ActionSnapshot>{}) {
      actions.push_back(
          {action.name, std::string(action.state), action.pid,
           action.uptime ? std::optional<std::int64_t>(action.uptime->count()) : std::nullopt,
           action.restarts});
    }
    // Nothing has run since the manager started: the defined actions, in
    // the state of their service ("created", or "exited" when kept stopped).
    if (actions.empty()) {
      for (const auto& name : entry.definition.actions.value_or(sdk::StringList{}))
        actions.push_back({name, state, std::nullopt, std::nullopt, 0});
    }
    output.services.push_back({key.context, key.name, state,
                               snapshot ? snapshot->pids : std::vector<std::int64_t>{},
                               std::move(actions)});
  }
  output.log_dir = supervisor_.log_dir().string();
  return output;
}

MethodResult Manager::service_list(const boost::json::value& params) const {
  // Nothing to choose yet: no params, or an empty object.
  const auto* object = params.if_object();
  // An empty array is refused too, since if_object() gives null for it.
  if (!params.is_null() && (object == nullptr || !object->empty()))
    return RpcFailure{rpc_code::invalid_params, "Invalid params: service.list takes none"};
  return openrpc::to_json(list());
}

// Changes the entry only after the record is stored, so a failure leaves the old wanted state in
// place. The service must exist, as at() throws for an unknown key.
boost::system::result<void, RpcFailure> Manager::want(const ServiceKey& key,
                                                      std::string_view wanted) {
  auto& entry = services_.at(key);
  if (entry.wanted == wanted)
    return {};
  JournalRecord change;
  change.wanted = WantedChange{key.context, key.name, std::string(wanted)};
  if (auto written = store(change, encode_record(change)); !written)
    return written.error();
  entry.wanted = std::string(wanted);
  // What is stored now supersedes a stop kept only in memory.
  unstored_.erase(key);
  stored();
  return {};
}

// Without a state file this succeeds and writes nothing, so callers need no case of their own for
// it. A failed write is logged here, once, and returned as state_not_stored, the code
// service_stop() looks for.
boost::system::result<void, RpcFailure> Manager::store(const JournalRecord& change,
                                                       std::string_view line) {
  if (state_file_ == nullptr)
    return {};
  // Only when the journal cannot take the line is the whole state written.
  const auto changed = [&] {
    // The maps do not hold the change yet, so it is applied to a copy of the state. Updating a map
    // before store() would break that order and leave memory ahead of the file when the write
    // fails.
    StoredState state = snapshot();
    apply_record(state, change);
    return state;
  };
  auto saved = state_file_->record(line, changed);
  if (!saved) {
    spdlog::error("{}", saved.error());
    return RpcFailure{rpc_code::state_not_stored, saved.error()};
  }
  return {};
}

void Manager::stored() {
  if (state_file_ != nullptr)
    state_file_->compact_if_due([this] { return snapshot(); });
}

// A full copy of specs, definitions and wanted states. Plans and byte counts are left out, because
// restore() works them out again. A stop kept only in memory is included, as its entry already
// says stopped.
StoredState Manager::snapshot() const {
  StoredState state;
  state.actions.reserve(actions_.size());
  for (const auto& [name, action] : actions_) {
    sdk::ActionSetInput input;
    input.spec = action.spec;
    state.actions.push_back(std::move(input));
  }
  state.services.reserve(services_.size());
  for (const auto& [key, entry] : services_) {
    StoredService service;
    service.config.context_name = key.context;
    service.config.service = entry.definition;
    service.wanted = entry.wanted;
    state.services.push_back(std::move(service));
  }
  return state;
}

// Each stop's record, written now in the order the journal would have had
// it, before whatever the next call changes.
void Manager::store_pending() {
  if (unstored_.empty() || state_file_ == nullptr)
    return;
  // A key is erased only once its record is stored. The first failure ends the loop and leaves
  // that key and those after it for the next attempt.
  for (auto key = unstored_.begin(); key != unstored_.end(); key = unstored_.erase(key)) {
    JournalRecord change;
    change.wanted = WantedChange{key->context, key->name, std::string(wanted_stopped)};
    if (auto written = store(change, encode_record(change)); !written)
      return;
    spdlog::info("service {} is stored as wanted stopped now", key->name);
  }
  stored();
}

// From here on call() answers with this reason, unless the manager is stopping. With the pointer
// cleared, nothing is recorded or compacted through it afterwards.
void Manager::refuse_all(std::string reason) {
  unusable_ = std::move(reason);
  state_file_ = nullptr;
}

// The reason is set first, so call() refuses requests from then on. Pending stops get one last
// attempt, and whatever is left in unstored_ after it is lost with the process.
void Manager::begin_shutdown(std::string reason) {
  stopping_ = std::move(reason);
  store_pending();
  for (const auto& key : unstored_) {
    spdlog::error(
        "service {} was stopped but that could never be stored: the next start of "
        "the manager starts it again",
        key.name);
  }
}

// Everything is checked and built in local maps, and the members are replaced only at the end, so
// a failure leaves the manager as it was. Errors name the entry by its index, counted from 0.
// Sizes are summed but not held against the limits here; check_size() does that at the next set.
boost::system::result<void, std::string> Manager::restore(StoredState state) {
  Actions actions;
  std::size_t state_bytes = 0;
  for (std::size_t i = 0; i < state.actions.size(); ++i) {
    auto& spec = state.actions[i].spec;
    auto plan = make_plan(spec);
    if (!plan)
      return fmt::format("actions[{}]: {}: {}", i, plan.error().member, plan.error().what);
    const std::string name = spec.name;
    JournalRecord as_set;
    // Encoded again as the record action_set() would write, so that stored_bytes means the same
    // for restored and newly set actions, and a later replacement subtracts the right amount.
    as_set.action.emplace();
    as_set.action->spec = std::move(spec);
    const std::size_t bytes = encode_record(as_set).size();
    // emplace() keeps the first entry and reports the second, where an assignment would silently
    // let the later one win.
    if (!actions
             .emplace(name, StoredAction{std::move(as_set.action->spec), std::move(*plan), bytes})
             .second)
      return fmt::format(R"(actions[{}]: a second action named "{}")", i, name);
    state_bytes += bytes;
  }
  Services services;
  for (std::size_t i = 0; i < state.services.size(); ++i) {
    auto& stored = state.services[i];
    auto& definition = stored.config.service;
    if (definition.name.empty())
      return fmt::format("services[{}]: config.service.name: must not be empty", i);
    // No wanted state at all is valid: it belongs to a service that was set but neither restarted
    // nor stopped.
    if (stored.wanted && *stored.wanted != wanted_started && *stored.wanted != wanted_stopped) {
      return fmt::format(R"(services[{}].wanted: must be "{}" or "{}", not "{}")", i,
                         wanted_started, wanted_stopped, *stored.wanted);
    }
    ServiceKey key{stored.config.context_name, definition.name};
    JournalRecord as_set;
    // Copied, not moved, because the definition is still needed for the map entry below.
    as_set.service = stored.config;
    const std::size_t bytes = encode_record(as_set).size();
    state_bytes += bytes;
    if (!services.emplace(key, ServiceEntry{std::move(definition), std::move(stored.wanted), bytes})
             .second) {
      return fmt::format(R"(services[{}]: a second service "{}" in context "{}")", i, key.name,
                         key.context);
    }
  }
  actions_ = std::move(actions);
  services_ = std::move(services);
  state_bytes_ = state_bytes;
  for (const auto& [key, entry] : services_)
    supervisor_.define(key);
  return {};
}

// Works on what restore() loaded and writes no state. The result counts the services handed to the
// supervisor for a start: with one wanted started, one wanted stopped and one with neither, it is
// 1.
std::size_t Manager::resume() {
  std::size_t restarted = 0;
  for (const auto& [key, entry] : services_) {
    if (entry.wanted == wanted_stopped) {
      // Nothing was stopped now: the service stays as its last call left it.
      supervisor_.keep_stopped(key);
      spdlog::info("service {} stays stopped, as the last service.stop for it asked", key.name);
      continue;
    }
    // An empty optional equals neither word, so a service that was never restarted or stopped ends
    // up here and is left alone.
    if (entry.wanted != wanted_started)
      continue;
    // A service whose plans cannot be made is logged and skipped, so it does not keep the others
    // from starting. Its wanted state stays started, and the next start tries it again.
    auto plans = plans_of(key);
    if (!plans) {
      spdlog::error("service {} is not started again: {}", key.name, plans.error().message);
      continue;
    }
    (void)supervisor_.restart(key, std::move(*plans));
    ++restarted;
  }
  return restarted;
}

// Input needs only a name and an optional context, which lets the restart, status and stop params
// share one lookup.
template <class Input>
boost::system::result<ServiceKey, RpcFailure> Manager::addressed_service(
    const boost::json::value& params) const {
  auto input = read_params<Input>(params);
  if (!input)
    return input.error();
  return find_service(input->name, input->context);
}

// A given context must match exactly, and an empty string counts as given. Without one, the name
// alone has to be unique: "web" set only in context "a" is found there, but set in "a" and "b" it
// is refused as ambiguous with invalid_params, not unknown_service.
boost::system::result<ServiceKey, RpcFailure> Manager::find_service(
    const std::string& name, const std::optional<std::string>& context) const {
  if (context) {
    ServiceKey key{*context, name};
    if (services_.find(key) != services_.end())
      return key;
    return RpcFailure{rpc_code::unknown_service,
                      fmt::format(R"(service "{}" is not set in context "{}")", name, *context)};
  }
  std::optional<ServiceKey> match;
  // The scan goes on after a first match, because only a second one shows that the name is
  // ambiguous.
  for (const auto& [key, entry] : services_) {
    if (key.name != name)
      continue;
    if (match) {
      return RpcFailure{
          rpc_code::invalid_params,
          fmt::format(R"(Invalid params: context: service "{}" is set in several contexts)", name)};
    }
    match = key;
  }
  if (!match) {
    return RpcFailure{rpc_code::unknown_service, fmt::format(R"(service "{}" is not set)", name)};
  }
  return *match;
}

}  // namespace kelo_proc_dev
