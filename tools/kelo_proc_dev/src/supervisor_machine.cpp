/*
 * Decides when the processes of each service are started, signalled, retried and killed, but acts
 * on them only through commands. Requests and outside events enter through the public methods,
 * which change the state of services and their actions, queue commands in out_, and hand these
 * over with take(). The results come back later as spawned, exited, tree_ended and timer_fired. An
 * entry in trees_ lasts from a successful spawn until nothing of that process tree is left, so
 * stopping, restarting and shutting down all wait on it. Timer events carry tokens, so that a late
 * one for a cancelled or re-armed timer has no effect.
 */
#include "service_run.hpp"
#include <kelo_proc_dev/signal_names.hpp>
#include <kelo_proc_dev/supervisor_machine.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <utility>

namespace kelo_proc_dev {

using std::chrono::milliseconds;

namespace {

// A plan without retry, or with a period of zero or less, gets the default.
milliseconds stability_period(const LaunchPlan& plan) {
  return plan.retry && plan.retry->stability_period_ms > 0
             ? milliseconds(plan.retry->stability_period_ms)
             : default_stability_period;
}

}  // namespace

// Defined where ServiceRun is a complete type, which destroying the unique_ptrs in services_
// requires.
SupervisorMachine::SupervisorMachine() = default;
SupervisorMachine::~SupervisorMachine() = default;

// Requests.

void SupervisorMachine::define(const ServiceKey& key) {
  (void)known(key);
}

// Returns the new job id, or 0 when refused because a shutdown has begun. The plans wait in
// run.next: they start at once if the service has no process, else when after_process_gone sees
// the last one go.
Answer<std::int64_t> SupervisorMachine::restart(const ServiceKey& key,
                                                std::vector<LaunchPlan> plans) {
  if (shutdown_ != ShutdownPhase::none) {
    log(LogLevel::warn,
        fmt::format("service {} is not restarted: the manager is stopping", key.name));
    return {0, take()};
  }
  ServiceRun& run = known(key);
  const std::int64_t job = next_job_id_++;
  run.run_id = job;
  run.restarts = 0;
  // Replaces the plans of an earlier restart that still waits, so only the latest ones are
  // started.
  run.next = std::move(plans);
  (void)end_actions(run);
  log(LogLevel::info, fmt::format("service {} restart (job {})", key.name, job));
  if (run.has_process()) {
    run.phase = ServicePhase::restarting;
  } else {
    start_all(run);
  }
  return {job, take()};
}

// Returns how many actions were ended. An unknown key gives 0 and, unlike in define, leaves no
// entry behind.
Answer<std::int64_t> SupervisorMachine::stop(const ServiceKey& key) {
  const auto found = services_.find(key);
  if (found == services_.end())
    return {0, {}};
  const std::int64_t cancelled = stop_run(*found->second);
  return {cancelled, take()};
}

// Changes only a service that has not been started or stopped yet; in another phase the call has
// no effect on it.
void SupervisorMachine::keep_stopped(const ServiceKey& key) {
  ServiceRun& run = known(key);
  if (run.phase == ServicePhase::created)
    run.phase = ServicePhase::stopped;
}

Commands SupervisorMachine::stop_all() {
  stop_every_service();
  return take();
}

Commands SupervisorMachine::kill_all() {
  kill_every_process();
  return take();
}

Commands SupervisorMachine::shut_down() {
  if (shutdown_ != ShutdownPhase::none)
    return {};
  // Taken before the stop signals: what the processes running now may need.
  const milliseconds deadline = longest_stop_limit() + shutdown_grace;
  shutdown_ = ShutdownPhase::waiting;
  stop_every_service();
  // With no tree left, no exit would come to end the shutdown from after_process_gone, so it ends
  // here and no timer is armed.
  if (idle()) {
    finish_shutdown(true);
  } else {
    shutdown_token_ = next_token_++;
    out_.push_back(ArmTimer{shutdown_timer, shutdown_token_, deadline});
  }
  return take();
}

// What the world answers.

Commands SupervisorMachine::spawned(ActionId action_id,
                                    boost::system::result<pid_t, std::string> pid) {
  const auto found = actions_.find(action_id);
  if (found == actions_.end() || found->second->phase != ActionPhase::spawning)
    return {};
  ActionRun& action = *found->second;
  // A failed spawn ends the action even if its plan has a retry: the retry covers processes that
  // started and then ended.
  if (!pid) {
    action.phase = ActionPhase::failed;
    action.pid = 0;
    close_start_window(action);
    log(LogLevel::error, fmt::format("action {} of service {} failed: {}", action.plan.name,
                                     action.service.key.name, pid.error()));
    return take();
  }
  action.phase = ActionPhase::settling;
  action.pid = *pid;
  trees_[action.pid] = &action;
  log(LogLevel::info, fmt::format("action {} of service {} started (pid {})", action.plan.name,
                                  action.service.key.name, action.pid));
  // If the process outlives this period, on_settled resets the attempts; if it ends sooner, exited
  // counts one more attempt in the same row.
  arm(action, stability_period(action.plan));
  return take();
}

Commands SupervisorMachine::exited(pid_t pid, WaitStatus status, bool descendants_run) {
  const auto found = trees_.find(pid);
  // A leader already moved to leftovers is still in trees_, but its action's pid is 0 by then, so
  // a repeated exit report is dropped here.
  if (pid <= 0 || found == trees_.end() || found->second->pid != pid)
    return {};
  ActionRun& action = *found->second;
  // Cleared before the decisions below, so that has_process() no longer counts this process.
  action.pid = 0;
  // One line for the end, whatever follows from it.
  std::string ended = fmt::format("action {} (pid {}) {}", action.plan.name, pid, describe(status));
  if (descendants_run) {
    // The entry in trees_ stays, so that tree_ended can find the action by this pid later.
    action.leftovers.push_back(pid);
    ended += "; its descendants still run";
  } else {
    trees_.erase(found);
    out_.push_back(ForgetTree{pid});
  }
  if (action.phase == ActionPhase::stopping) {
    // The kill timer stays armed while descendants run.
    log(LogLevel::info, std::move(ended));
  } else if (descendants_run && action.plan.retry) {
    // A new copy would run beside what is left of this one.
    disarm(action);
    action.phase = ActionPhase::lingering;
    // Kept for after_process_gone, which passes it to retry_or_end once the descendants are gone.
    action.ended_as = status;
    log(LogLevel::warn, std::move(ended) + "; it is started again once they have ended");
  } else {
    // Also reached with descendants still running when the plan has no retry: the action gets its
    // final phase now, while its leftovers stay in trees_ until tree_ended.
    retry_or_end(action, status, std::move(ended));
  }
  // May destroy `action`, since a waiting restart replaces the whole action list. Nothing may use
  // it after this call.
  after_process_gone(action);
  return take();
}

Commands SupervisorMachine::tree_ended(pid_t leader) {
  const auto found = trees_.find(leader);
  if (found == trees_.end())
    return {};
  ActionRun& action = *found->second;
  const auto erased = std::erase(action.leftovers, leader);
  if (erased == 0)
    return {};  // the leader itself still runs
  // Must come before after_process_gone: idle() reads trees_, and an entry left in it would keep
  // the last tree's end from finishing a shutdown.
  trees_.erase(found);
  out_.push_back(ForgetTree{leader});
  after_process_gone(action);
  return take();
}

Commands SupervisorMachine::timer_fired(TimerId timer, std::uint64_t token) {
  if (timer == shutdown_timer) {
    if (shutdown_ == ShutdownPhase::waiting && token == shutdown_token_)
      on_shutdown_deadline();
    return take();
  }
  // An action has two timers. For action id 7, timer 7 serves its current phase and timer 7 |
  // start_window_bit ends its start window.
  if ((timer & start_window_bit) != 0) {
    start_window_fired(timer & ~start_window_bit, token);
    return take();
  }
  const auto found = actions_.find(timer);
  if (found == actions_.end() || found->second->timer_token != token || token == 0)
    return {};  // disarmed, re-armed or replaced since
  ActionRun& action = *found->second;
  // Cleared before the handler runs: the handler may arm the timer anew, and a disarm() in it
  // sends no command for a timer that has already fired.
  action.timer_token = 0;
  switch (action.phase) {
    case ActionPhase::settling:
      on_settled(action);
      break;
    case ActionPhase::awaiting_retry:
      on_retry_due(action);
      break;
    case ActionPhase::stopping:
      // The same timer serves both steps of a stop: the first firing means that the stop limit has
      // passed, the next that SIGKILL brought no end either.
      if (action.sigkill_sent)
        on_keeper_silent(action);
      else
        on_stop_limit(action);
      break;
    default:
      break;
  }
  return take();
}

// Queries.

std::optional<ServiceSnapshot> SupervisorMachine::status(const ServiceKey& key) const {
  const auto found = services_.find(key);
  if (found == services_.end())
    return std::nullopt;
  return snapshot_of(*found->second);
}

// Counts only actions that have a process now, and is zero when there are none.
milliseconds SupervisorMachine::longest_stop_limit() const {
  milliseconds longest{0};
  for (const auto& [key, run] : services_) {
    for (const auto& action : run->actions) {
      if (action->has_process())
        longest = std::max(longest, milliseconds(action->plan.stop_timeout_ms));
    }
  }
  return longest;
}

bool SupervisorMachine::idle() const {
  return trees_.empty();
}

// True only while the started process itself runs; a leader whose descendants outlive it no longer
// counts.
bool SupervisorMachine::is_action_process(pid_t pid) const {
  const auto found = trees_.find(pid);
  return pid > 0 && found != trees_.end() && found->second->pid == pid;
}

std::vector<pid_t> SupervisorMachine::leftover_trees() const {
  std::vector<pid_t> leaders;
  for (const auto& [leader, action] : trees_) {
    if (action->pid != leader)
      leaders.push_back(leader);
  }
  return leaders;
}

// The decisions.

Commands SupervisorMachine::take() {
  // Empties the queue, so each command is handed out once, in the order in which it was queued.
  return std::exchange(out_, {});
}

void SupervisorMachine::log(LogLevel level, std::string text) {
  out_.push_back(LogLine{level, std::move(text)});
}

ServiceRun& SupervisorMachine::known(const ServiceKey& key) {
  // The map owns each run through a pointer, so the reference that its actions hold stays valid
  // while other services are added.
  auto& run = services_[key];
  if (!run)
    run = std::make_unique<ServiceRun>(key);
  return *run;
}

void SupervisorMachine::stop_every_service() {
  for (const auto& [key, run] : services_) {
    // An active service may have no process while an action waits for its retry; stop_run must
    // still drop that respawn.
    if (run->has_process() || run->phase == ServicePhase::restarting ||
        run->phase == ServicePhase::active) {
      (void)stop_run(*run);
    }
  }
}

void SupervisorMachine::kill_every_process() {
  for (const auto& [key, run] : services_) {
    for (const auto& action : run->actions) {
      if (!action->has_process())
        continue;
      log(LogLevel::warn,
          fmt::format("action {} ({}): sending SIGKILL", action->plan.name, processes_of(*action)));
      send_sigkill(*action);
    }
  }
}

std::int64_t SupervisorMachine::stop_run(ServiceRun& run) {
  // Together with the phase set below, this cancels a waiting restart: after_process_gone then
  // finds the service stopping and starts nothing.
  run.next.clear();
  const std::int64_t cancelled = end_actions(run);
  if (run.has_process()) {
    run.phase = ServicePhase::stopping;
    log(LogLevel::info, fmt::format("service {} stopping", run.key.name));
  } else {
    run.phase = ServicePhase::stopped;
    log(LogLevel::info, fmt::format("service {} stopped", run.key.name));
  }
  return cancelled;
}

// Ends what each action has under way, for a stop or a restart: a pending
// respawn is dropped, and processes get their stop signal, once (an action
// already stopping keeps the kill timer of its first signal). Returns how
// many actions it ended.
std::int64_t SupervisorMachine::end_actions(ServiceRun& run) {
  // With one action awaiting its retry, one up and one already stopping, the result is 2.
  std::int64_t ended = 0;
  for (auto& action : run.actions) {
    bool ends = false;
    if (action->phase == ActionPhase::awaiting_retry) {
      disarm(*action);
      action->phase = ActionPhase::stopped;
      ends = true;
    }
    if (action->has_process() && action->phase != ActionPhase::stopping) {
      begin_stop(*action);
      ends = true;
    }
    close_start_window(*action);
    ended += ends ? 1 : 0;
  }
  return ended;
}

void SupervisorMachine::start_all(ServiceRun& run) {
  run.phase = ServicePhase::active;
  // The old actions have no process left: only their ids and timers go.
  for (const auto& action : run.actions) {
    // actions_ holds plain pointers, so the ids must go before run.actions.clear() frees what they
    // point to.
    actions_.erase(action->id);
    out_.push_back(DisarmTimer{action->id});
    close_start_window(*action);
  }
  run.actions.clear();
  for (auto& plan : run.next) {
    // A new id for each action makes late timers and spawn answers meant for the old ones find
    // nothing in actions_.
    auto action = std::make_unique<ActionRun>(next_action_id_++, run, std::move(plan));
    actions_.emplace(action->id, action.get());
    run.actions.push_back(std::move(action));
  }
  run.next.clear();
  for (auto& action : run.actions)
    spawn(*action);
}

void SupervisorMachine::spawn(ActionRun& action) {
  count_start(action);
  action.phase = ActionPhase::spawning;
  out_.push_back(SpawnAction{action.id, action.plan});
}

void SupervisorMachine::signal_action(const ActionRun& action, int signal) {
  if (action.pid > 0)
    out_.push_back(SignalTree{action.pid, signal});
  for (const pid_t leader : action.leftovers)
    out_.push_back(SignalTree{leader, signal});
}

void SupervisorMachine::begin_stop(ActionRun& action) {
  action.phase = ActionPhase::stopping;
  // Makes the next firing of the timer mean the stop limit, not the keeper's.
  action.sigkill_sent = false;
  signal_action(action, action.plan.stop_signal);
  log(LogLevel::info, fmt::format("action {} ({}): sent {}", action.plan.name, processes_of(action),
                                  signal_name(action.plan.stop_signal)));
  // Uses the same timer id as the settling timer and so replaces it; the old token no longer
  // matches.
  arm(action, milliseconds(action.plan.stop_timeout_ms));
}

// A process ended by itself: it is started again while its retry allows,
// else the action ends, cleanly or failed.
// `ended` is the line that tells how it ended.
void SupervisorMachine::retry_or_end(ActionRun& action, WaitStatus status, std::string ended) {
  disarm(action);
  const auto& retry = action.plan.retry;
  // With max_attempts 3, the first three ends in a row start it again as attempts 1, 2 and 3, and
  // the fourth is final. Without max_attempts this check sets no limit.
  if (retry && (!retry->max_attempts || action.attempts < *retry->max_attempts)) {
    ++action.attempts;
    const auto pause = retry_pause(*retry, action.attempts);
    log(LogLevel::warn,
        fmt::format("{}; starting it again in {} ms{} (attempt {})", ended, pause.delay.count(),
                    pause.raised_to_floor ? ", the shortest pause allowed" : "", action.attempts));
    action.phase = ActionPhase::awaiting_retry;
    arm(action, pause.delay);
    return;
  }
  close_start_window(action);
  // With a retry, this point is reached only when the attempts are used up, so even a clean exit
  // counts as failed.
  const bool clean = !retry && exited_cleanly(status);
  action.phase = clean ? ActionPhase::exited : ActionPhase::failed;
  if (clean) {
    log(LogLevel::info, std::move(ended));
  } else {
    log(LogLevel::error,
        fmt::format("{}; not started again{}", ended, retry ? " (attempts used up)" : ""));
  }
}

// One of the action's trees is gone: the action, then its service, may be
// done stopping, and a restart may start the new processes; a shutdown
// ends when the last tree of all is gone.
void SupervisorMachine::after_process_gone(ActionRun& action) {
  if (action.phase == ActionPhase::stopping && !action.has_process()) {
    disarm(action);
    action.phase = ActionPhase::stopped;
  }
  // The retry held back in exited is decided now that nothing of the old copy is left.
  if (action.phase == ActionPhase::lingering && !action.has_process()) {
    retry_or_end(action, action.ended_as,
                 fmt::format("action {}: the last process of its tree ended", action.plan.name));
  }
  ServiceRun& run = action.service;
  if (!run.has_process()) {
    if (run.phase == ServicePhase::restarting) {
      start_all(run);  // replaces the action list, `action` with it
    } else if (run.phase == ServicePhase::stopping) {
      run.phase = ServicePhase::stopped;
      log(LogLevel::info, fmt::format("service {} stopped", run.key.name));
    }
  }
  if (shutdown_ == ShutdownPhase::waiting && idle())
    finish_shutdown(true);
}

void SupervisorMachine::on_settled(ActionRun& action) {
  action.phase = ActionPhase::up;
  // Only ends in a row count against max_attempts; a process that stayed up long enough starts a
  // new row.
  action.attempts = 0;
  if (state_of(action.service) == ServiceState::running)
    log(LogLevel::info, fmt::format("service {} running", action.service.key.name));
}

void SupervisorMachine::on_retry_due(ActionRun& action) {
  if (action.service.phase != ServicePhase::active)
    return;
  // The attempts begin again at zero whenever the action settles, but the start window does not,
  // so it also catches an action that keeps settling and ending.
  if (action.start_window.limit_reached()) {
    close_start_window(action);
    action.phase = ActionPhase::failed;
    log(LogLevel::error,
        fmt::format(
            "action {} of service {} was started {} times within {} s; not started "
            "again until the next service.restart",
            action.plan.name, action.service.key.name, start_limit_burst,
            std::chrono::duration_cast<std::chrono::seconds>(start_limit_interval).count()));
    return;
  }
  // Counts respawns only: the first start goes through start_all, and restart() sets the service's
  // count back to zero.
  ++action.service.restarts;
  ++action.restarts;
  spawn(action);
}

void SupervisorMachine::on_stop_limit(ActionRun& action) {
  log(LogLevel::warn,
      fmt::format("action {} ({}) still runs {} ms after {}; sending SIGKILL", action.plan.name,
                  processes_of(action), action.plan.stop_timeout_ms,
                  signal_name(action.plan.stop_signal)));
  send_sigkill(action);
}

// The keeper kills in rounds until nothing of the tree is left; one that
// has not reported the end within its limit is killed in turn.
void SupervisorMachine::send_sigkill(ActionRun& action) {
  signal_action(action, SIGKILL);
  // Only a stopping action waits for the keeper's answer. One killed in another phase, as by
  // kill_all, follows the rules of that phase when its exit is reported, retry included.
  if (action.phase != ActionPhase::stopping)
    return;
  action.sigkill_sent = true;
  arm(action, keeper_answer_limit);
}

void SupervisorMachine::on_keeper_silent(ActionRun& action) {
  log(LogLevel::error,
      fmt::format("action {} ({}) still runs {} ms after SIGKILL: its keeper does not answer "
                  "(stopped, or stuck); killing the keeper, and what it keeps with it",
                  action.plan.name, processes_of(action), keeper_answer_limit.count()));
  // The timer is not armed again: the action stays in stopping until exited or tree_ended reports
  // its end.
  kill_keepers(action);
}

void SupervisorMachine::kill_keepers(const ActionRun& action) {
  if (action.pid > 0)
    out_.push_back(KillKeeper{action.pid});
  for (const pid_t leader : action.leftovers)
    out_.push_back(KillKeeper{leader});
}

void SupervisorMachine::count_start(ActionRun& action) {
  // Only the start that opens the window arms its timer; later starts are counted in it without
  // moving its end.
  if (!action.start_window.is_open()) {
    action.start_window.open(next_token_++);
    out_.push_back(
        ArmTimer{action.id | start_window_bit, action.start_window.token(), start_limit_interval});
  }
  action.start_window.count_start();
}

// The action starts no more in this run: its count is of no further use.
void SupervisorMachine::close_start_window(ActionRun& action) {
  if (action.start_window.close())
    out_.push_back(DisarmTimer{action.id | start_window_bit});
}

void SupervisorMachine::start_window_fired(ActionId action_id, std::uint64_t token) {
  const auto found = actions_.find(action_id);
  if (found != actions_.end())
    found->second->start_window.expire(token);
}

void SupervisorMachine::on_shutdown_deadline() {
  // Killed at their stop limit and still there (stuck in the kernel, or
  // their keeper stopped): one more SIGKILL, their keepers killed, so that
  // what is left comes to the manager, which ends it as strays; and the
  // shutdown ends as promised.
  kill_every_process();
  for (const auto& [key, run] : services_) {
    for (const auto& action : run->actions) {
      if (!action->has_process())
        continue;
      kill_keepers(*action);
      // Needed after kill_every_process, which has just armed the keeper timer of each stopping
      // action again; the shutdown no longer waits for those.
      disarm(*action);
    }
  }
  log(LogLevel::error, fmt::format("processes still ran {} ms after their stop limit; their "
                                   "keepers are killed and what is left is killed as strays",
                                   shutdown_grace.count()));
  // Sets the phase to done, so exits reported later cannot finish the shutdown a second time in
  // after_process_gone.
  finish_shutdown(false);
}

void SupervisorMachine::finish_shutdown(bool clean) {
  // The token is nonzero only if shut_down had to wait, so an immediate end sends no DisarmTimer.
  if (shutdown_token_ != 0) {
    shutdown_token_ = 0;
    out_.push_back(DisarmTimer{shutdown_timer});
  }
  shutdown_ = ShutdownPhase::done;
  out_.push_back(ShutdownDone{clean});
}

void SupervisorMachine::arm(ActionRun& action, milliseconds delay) {
  // Arming again needs no disarm first: if token 8 is replaced by 9, a firing that still carries 8
  // is ignored in timer_fired.
  action.timer_token = next_token_++;
  out_.push_back(ArmTimer{action.id, action.timer_token, delay});
}

void SupervisorMachine::disarm(ActionRun& action) {
  // Zero means that no timer is armed, so calling this twice sends one command.
  if (action.timer_token == 0)
    return;
  action.timer_token = 0;
  out_.push_back(DisarmTimer{action.id});
}

}  // namespace kelo_proc_dev
