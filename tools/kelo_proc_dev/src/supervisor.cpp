#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/supervisor.hpp>

#include <boost/asio/error.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <limits>

namespace kelo_proc_dev {

namespace asio = boost::asio;
using std::chrono::milliseconds;

struct Supervisor::ActionRun {
  // What became of the process the action started last.
  enum class Phase { pending, alive, stopping, exited, failed, stopped };

  ActionRun(asio::any_io_executor executor, LaunchPlan launch)
      : plan(std::move(launch)), timer(std::move(executor)) {}

  LaunchPlan plan;
  Phase phase = Phase::pending;
  // The running process the action started; 0 when there is none.
  pid_t pid = 0;
  // Trees of earlier processes of this action that ended while their
  // descendants run on, named by the pid of the process that ended.
  std::vector<pid_t> leftovers;
  bool stable = false;
  std::int64_t attempts = 0;
  asio::steady_timer timer;
  TimerPurpose timer_purpose = TimerPurpose::settle;
  // The token of the armed timer; 0 when disarmed.
  std::uint64_t timer_token = 0;

  [[nodiscard]] bool has_process() const { return pid > 0 || !leftovers.empty(); }
  void disarm() {
    timer_token = 0;
    timer.cancel();
  }
};

struct Supervisor::ServiceRun {
  enum class Mode { created, active, restarting, stopping, stopped };

  explicit ServiceRun(ServiceKey k) : key(std::move(k)) {}

  ServiceKey key;
  Mode mode = Mode::created;
  std::optional<std::int64_t> run_id;
  std::int64_t restarts = 0;
  std::vector<std::unique_ptr<ActionRun>> actions;
  // What a restart starts once the old processes are gone.
  std::vector<LaunchPlan> next;

  [[nodiscard]] bool has_process() const {
    return std::any_of(actions.begin(), actions.end(),
                       [](const auto& action) { return action->has_process(); });
  }
};

namespace {

// Durations were checked when the action was set; the clamp keeps a plan
// made elsewhere (tests, fuzzers) from arming a timer that overflows.
milliseconds clamp_ms(std::int64_t value) {
  return milliseconds(std::clamp<std::int64_t>(value, 0, max_duration_ms));
}

const char* signal_name(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? abbrev : "?";
}

}  // namespace

std::string_view state_word(ServiceState state) {
  switch (state) {
    case ServiceState::created:
      return "created";
    case ServiceState::starting:
      return "starting";
    case ServiceState::running:
      return "running";
    case ServiceState::degraded:
      return "degraded";
    case ServiceState::stopping:
      return "stopping";
    case ServiceState::exited:
      return "exited";
    case ServiceState::failed:
      return "failed";
  }
  return "failed";
}

milliseconds retry_delay(const LaunchPlan::Retry& retry, std::int64_t attempt) {
  const std::int64_t cap = std::min(retry.max_delay_ms.value_or(max_duration_ms), max_duration_ms);
  std::int64_t delay = std::clamp<std::int64_t>(retry.delay_ms, 0, max_duration_ms);
  if (retry.backoff) {
    // Both factors stay at most max_duration_ms, so doubling cannot overflow.
    for (std::int64_t i = 1; i < attempt && delay < cap; ++i)
      delay *= 2;
  }
  return milliseconds(std::clamp<std::int64_t>(delay, 0, std::max<std::int64_t>(cap, 0)));
}

Supervisor::Supervisor(asio::any_io_executor executor, ProcessControl& control,
                       std::filesystem::path log_dir)
    : executor_(std::move(executor)), control_(control), log_dir_(std::move(log_dir)) {}

Supervisor::~Supervisor() = default;

void Supervisor::define(const ServiceKey& key) {
  if (services_.find(key) == services_.end()) {
    services_.emplace(key, std::make_unique<ServiceRun>(key));
  }
}

std::int64_t Supervisor::restart(const ServiceKey& key, std::vector<LaunchPlan> plans) {
  define(key);
  ServiceRun& run = *services_.at(key);
  const std::int64_t job = next_job_id_++;
  run.run_id = job;
  run.restarts = 0;
  run.next = std::move(plans);
  for (auto& action : run.actions) {
    if (action->phase == ActionRun::Phase::pending) {
      action->disarm();
      action->phase = ActionRun::Phase::stopped;
    }
    if (action->has_process() && action->phase != ActionRun::Phase::stopping)
      begin_stop(*action);
  }
  spdlog::info("service {} restart (job {})", key.name, job);
  if (run.has_process()) {
    run.mode = ServiceRun::Mode::restarting;
  } else {
    start_all(run);
  }
  return job;
}

std::int64_t Supervisor::stop(const ServiceKey& key) {
  const auto found = services_.find(key);
  if (found == services_.end())
    return 0;
  ServiceRun& run = *found->second;
  std::int64_t cancelled = 0;
  run.next.clear();
  for (auto& action : run.actions) {
    bool ended = false;
    if (action->phase == ActionRun::Phase::pending) {
      action->disarm();
      action->phase = ActionRun::Phase::stopped;
      ended = true;
    }
    if (action->has_process() && action->phase != ActionRun::Phase::stopping) {
      begin_stop(*action);
      ended = true;
    }
    cancelled += ended ? 1 : 0;
  }
  if (run.has_process()) {
    run.mode = ServiceRun::Mode::stopping;
    spdlog::info("service {} stopping", key.name);
  } else {
    run.mode = ServiceRun::Mode::stopped;
    spdlog::info("service {} stopped", key.name);
  }
  return cancelled;
}

std::optional<ServiceSnapshot> Supervisor::status(const ServiceKey& key) const {
  const auto found = services_.find(key);
  if (found == services_.end())
    return std::nullopt;
  const ServiceRun& run = *found->second;
  ServiceSnapshot snapshot{state_of(run), std::nullopt, run.restarts, run.run_id};
  if (!run.actions.empty() && run.actions.front()->pid > 0) {
    snapshot.pid = run.actions.front()->pid;
  }
  return snapshot;
}

void Supervisor::stop_all() {
  for (const auto& [key, run] : services_) {
    if (run->has_process() || run->mode == ServiceRun::Mode::restarting ||
        run->mode == ServiceRun::Mode::active) {
      stop(key);
    }
  }
}

void Supervisor::kill_all() {
  for (const auto& [key, run] : services_) {
    for (const auto& action : run->actions) {
      if (!action->has_process())
        continue;
      spdlog::warn("action {} (pid {}): sending SIGKILL", action->plan.name, action->pid);
      signal_action(*action, SIGKILL);
    }
  }
}

void Supervisor::kill_strays() {
  control_.kill_strays();
}

milliseconds Supervisor::longest_stop_limit() const {
  milliseconds longest{0};
  for (const auto& [key, run] : services_) {
    for (const auto& action : run->actions) {
      if (action->has_process())
        longest = std::max(longest, clamp_ms(action->plan.stop_timeout_ms));
    }
  }
  return longest;
}

bool Supervisor::idle() const {
  return std::none_of(services_.begin(), services_.end(),
                      [](const auto& entry) { return entry.second->has_process(); });
}

void Supervisor::reap() {
  const auto ended = control_.reap_ended();
  for (auto& [key, run] : services_) {
    // React to each action first, to the service after: that may replace
    // the action list.
    bool changed = false;
    for (auto& action : run->actions) {
      for (const auto& process : ended) {
        if (action->pid > 0 && process.pid == action->pid) {
          on_exit(*run, *action, process.status);
          changed = true;
        }
      }
      changed = prune_leftovers(*action) || changed;
      if (action->phase == ActionRun::Phase::stopping && !action->has_process()) {
        action->disarm();
        action->phase = ActionRun::Phase::stopped;
      }
    }
    if (changed)
      after_process_gone(*run);
  }
}

bool Supervisor::prune_leftovers(ActionRun& action) {
  const auto before = action.leftovers.size();
  std::erase_if(action.leftovers, [this](pid_t leader) {
    if (control_.tree_alive(leader))
      return false;
    control_.forget(leader);
    return true;
  });
  return action.leftovers.size() != before;
}

void Supervisor::start_all(ServiceRun& run) {
  run.mode = ServiceRun::Mode::active;
  run.actions.clear();
  for (auto& plan : run.next) {
    run.actions.push_back(std::make_unique<ActionRun>(executor_, std::move(plan)));
  }
  run.next.clear();
  for (auto& action : run.actions)
    spawn(run, *action);
}

void Supervisor::spawn(ServiceRun& run, ActionRun& action) {
  auto pid = control_.spawn(action.plan, log_dir_ / log_file_name(action.plan.name));
  if (!pid) {
    action.phase = ActionRun::Phase::failed;
    action.pid = 0;
    spdlog::error("action {} of service {} failed: {}", action.plan.name, run.key.name,
                  pid.error());
    return;
  }
  action.phase = ActionRun::Phase::alive;
  action.pid = *pid;
  action.stable = false;
  spdlog::info("action {} of service {} started (pid {})", action.plan.name, run.key.name,
               action.pid);
  const auto period = action.plan.retry && action.plan.retry->stability_period_ms > 0
                          ? clamp_ms(action.plan.retry->stability_period_ms)
                          : default_stability_period;
  arm(action, TimerPurpose::settle, period);
}

void Supervisor::signal_action(ActionRun& action, int signal) {
  if (action.pid > 0)
    control_.signal_tree(action.pid, signal);
  for (const pid_t leader : action.leftovers)
    control_.signal_tree(leader, signal);
}

void Supervisor::begin_stop(ActionRun& action) {
  action.phase = ActionRun::Phase::stopping;
  signal_action(action, action.plan.stop_signal);
  spdlog::info("action {} (pid {}): sent SIG{}", action.plan.name, action.pid,
               signal_name(action.plan.stop_signal));
  arm(action, TimerPurpose::kill, clamp_ms(action.plan.stop_timeout_ms));
}

void Supervisor::on_exit(ServiceRun& run, ActionRun& action, WaitStatus status) {
  const pid_t pid = action.pid;
  action.pid = 0;
  if (control_.tree_alive(pid)) {
    action.leftovers.push_back(pid);
    spdlog::info("action {} (pid {}) {}; its descendants still run", action.plan.name, pid,
                 describe(status));
  } else {
    control_.forget(pid);
  }
  if (action.phase == ActionRun::Phase::stopping) {
    // The kill timer stays armed while descendants run.
    if (!action.has_process()) {
      action.disarm();
      action.phase = ActionRun::Phase::stopped;
    }
    spdlog::info("action {} (pid {}) {}", action.plan.name, pid, describe(status));
    return;
  }
  action.disarm();
  const auto& retry = action.plan.retry;
  if (retry && (!retry->max_attempts || action.attempts < *retry->max_attempts)) {
    ++action.attempts;
    ++run.restarts;
    const auto delay = retry_delay(*retry, action.attempts);
    spdlog::warn("action {} (pid {}) {}; starting it again in {} ms (attempt {})", action.plan.name,
                 pid, describe(status), delay.count(), action.attempts);
    action.phase = ActionRun::Phase::pending;
    arm(action, TimerPurpose::retry, delay);
    return;
  }
  const bool clean = !retry && exited_cleanly(status);
  action.phase = clean ? ActionRun::Phase::exited : ActionRun::Phase::failed;
  if (clean) {
    spdlog::info("action {} (pid {}) {}", action.plan.name, pid, describe(status));
  } else {
    spdlog::error("action {} (pid {}) {}; not started again{}", action.plan.name, pid,
                  describe(status), retry ? " (attempts used up)" : "");
  }
}

void Supervisor::after_process_gone(ServiceRun& run) {
  if (run.has_process())
    return;
  if (run.mode == ServiceRun::Mode::restarting) {
    start_all(run);
  } else if (run.mode == ServiceRun::Mode::stopping) {
    run.mode = ServiceRun::Mode::stopped;
    spdlog::info("service {} stopped", run.key.name);
  }
}

void Supervisor::arm(ActionRun& action, TimerPurpose purpose, milliseconds delay) {
  action.disarm();
  const std::uint64_t token = next_timer_token_++;
  action.timer_token = token;
  action.timer_purpose = purpose;
  action.timer.expires_after(delay);
  action.timer.async_wait([this, token](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted)
      return;
    on_timer(token);
  });
}

void Supervisor::on_timer(std::uint64_t token) {
  ServiceRun* owner = nullptr;
  ActionRun* found = nullptr;
  for (auto& [key, run] : services_) {
    for (auto& action : run->actions) {
      if (action->timer_token == token) {
        owner = run.get();
        found = action.get();
      }
    }
  }
  if (found == nullptr)
    return;  // disarmed, re-armed or replaced since
  ServiceRun& run = *owner;
  ActionRun& action = *found;
  action.timer_token = 0;
  switch (action.timer_purpose) {
    case TimerPurpose::settle:
      if (action.phase != ActionRun::Phase::alive)
        return;
      action.stable = true;
      action.attempts = 0;
      if (state_of(run) == ServiceState::running)
        spdlog::info("service {} running", run.key.name);
      return;
    case TimerPurpose::retry:
      if (action.phase == ActionRun::Phase::pending && run.mode == ServiceRun::Mode::active) {
        spawn(run, action);
      }
      return;
    case TimerPurpose::kill:
      if (action.phase != ActionRun::Phase::stopping)
        return;
      spdlog::warn("action {} (pid {}) still runs {} ms after SIG{}; sending SIGKILL",
                   action.plan.name, action.pid, action.plan.stop_timeout_ms,
                   signal_name(action.plan.stop_signal));
      signal_action(action, SIGKILL);
      return;
  }
}

ServiceState Supervisor::state_of(const ServiceRun& run) const {
  using Phase = ActionRun::Phase;
  switch (run.mode) {
    case ServiceRun::Mode::created:
      return ServiceState::created;
    case ServiceRun::Mode::restarting:
      return ServiceState::starting;
    case ServiceRun::Mode::stopping:
      return ServiceState::stopping;
    case ServiceRun::Mode::stopped:
      return ServiceState::exited;
    case ServiceRun::Mode::active:
      break;
  }
  const auto count = [&](auto predicate) {
    return std::count_if(run.actions.begin(), run.actions.end(),
                         [&](const auto& action) { return predicate(*action); });
  };
  const auto total = static_cast<std::ptrdiff_t>(run.actions.size());
  if (count([](const ActionRun& a) { return a.phase == Phase::failed; }) > 0)
    return ServiceState::failed;
  const auto stable = count([](const ActionRun& a) { return a.phase == Phase::alive && a.stable; });
  if (total > 0 && stable == total)
    return ServiceState::running;
  const auto settling = count([](const ActionRun& a) {
    return a.phase == Phase::pending || (a.phase == Phase::alive && !a.stable);
  });
  if (settling > 0)
    return ServiceState::starting;
  if (count([](const ActionRun& a) { return a.has_process(); }) == 0)
    return ServiceState::exited;
  return ServiceState::degraded;
}

}  // namespace kelo_proc_dev
