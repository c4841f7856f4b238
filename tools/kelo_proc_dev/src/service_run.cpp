/*
 * Works out what service.status reports from the phases, pids and leftover trees kept in a
 * ServiceRun, without changing any of them. snapshot_of takes the one service state from state_of
 * and a word for each action from action_state, then gathers the processes. Everything is computed
 * anew on each call, so a result shows the run only as it stood at that moment.
 */
#include "service_run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace kelo_proc_dev {

ActionRun::ActionRun(ActionId action_id, ServiceRun& owner, LaunchPlan launch)
    : id(action_id), service(owner), plan(std::move(launch)) {}

ServiceRun::ServiceRun(ServiceKey k) : key(std::move(k)) {}

bool ServiceRun::has_process() const {
  return std::any_of(actions.begin(), actions.end(),
                     [](const auto& action) { return action->has_process(); });
}

ServiceState state_of(const ServiceRun& run) {
  // Outside the active phase the actions are not looked at: a restart reads as starting even while
  // old processes are still ending.
  switch (run.phase) {
    case ServicePhase::created:
      return ServiceState::created;
    case ServicePhase::restarting:
      return ServiceState::starting;
    case ServicePhase::stopping:
      return ServiceState::stopping;
    case ServicePhase::stopped:
      return ServiceState::exited;
    case ServicePhase::active:
      break;
  }
  const auto any = [&](auto predicate) {
    return std::any_of(run.actions.begin(), run.actions.end(),
                       [&](const auto& action) { return predicate(*action); });
  };
  const auto all = [&](auto predicate) {
    return std::all_of(run.actions.begin(), run.actions.end(),
                       [&](const auto& action) { return predicate(*action); });
  };
  // The order of the tests from here on is their precedence: actions that are up and failed give
  // failed, up and settling give starting.
  if (any([](const ActionRun& a) { return a.phase == ActionPhase::failed; }))
    return ServiceState::failed;
  // all_of holds for an empty list, so without the first test an active service with no actions
  // would be running; as it is, it falls through to exited.
  if (!run.actions.empty() && all([](const ActionRun& a) { return a.phase == ActionPhase::up; }))
    return ServiceState::running;
  if (any([](const ActionRun& a) {
        return a.phase == ActionPhase::spawning || a.phase == ActionPhase::settling ||
               a.phase == ActionPhase::awaiting_retry;
      }))
    return ServiceState::starting;
  // With failed and starting ruled out, one action up and one exited gives degraded, as does a
  // lingering one whose descendants run on.
  if (!run.has_process())
    return ServiceState::exited;
  return ServiceState::degraded;
}

namespace {

std::string_view action_state(ActionPhase phase) {
  switch (phase) {
    case ActionPhase::spawning:
    case ActionPhase::settling:
      return "starting";
    case ActionPhase::up:
      return "running";
    case ActionPhase::lingering:
    // The service state differs here: state_of counts awaiting_retry as starting.
    case ActionPhase::awaiting_retry:
      return "restarting";
    case ActionPhase::stopping:
      return "stopping";
    case ActionPhase::exited:
      return "exited";
    case ActionPhase::failed:
      return "failed";
    case ActionPhase::stopped:
      break;
  }
  return "stopped";
}

}  // namespace

ServiceSnapshot snapshot_of(const ServiceRun& run) {
  ServiceSnapshot snapshot{state_of(run), std::nullopt, {}, run.restarts, run.run_id, {}, {}};
  // Just the first action counts: with pids 0 and 41 this stays empty, while the pids list holds
  // 41.
  if (!run.actions.empty() && run.actions.front()->pid > 0)
    snapshot.pid = run.actions.front()->pid;
  for (const auto& action : run.actions) {
    if (action->pid > 0)
      snapshot.pids.push_back(action->pid);
    snapshot.actions.push_back(
        {action->plan.name, action_state(action->phase),
         action->pid > 0 ? std::optional<std::int64_t>(action->pid) : std::nullopt, std::nullopt,
         action->restarts});
  }
  for (const auto& action : run.actions)
    snapshot.leftover_trees.insert(snapshot.leftover_trees.end(), action->leftovers.begin(),
                                   action->leftovers.end());
  return snapshot;
}

std::string processes_of(const ActionRun& action) {
  std::string text = action.pid > 0 ? fmt::format("pid {}", action.pid) : std::string();
  if (action.leftovers.empty())
    return text;
  if (!text.empty())
    text += " and ";
  // With pid 12 and leftovers 7 and 9 the text is "pid 12 and descendants of pids 7, 9"; with
  // neither it is empty.
  text += action.leftovers.size() == 1 ? "descendants of pid " : "descendants of pids ";
  text += fmt::format("{}", fmt::join(action.leftovers, ", "));
  return text;
}

}  // namespace kelo_proc_dev
