#include <boost/asio/error.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <kelo_proc_dev/supervisor.hpp>
#include <limits>

namespace kelo_proc_dev {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Supervisor::ActionRun {
  enum class Phase { pending, alive, stopping, exited, failed, stopped };
  enum class TimerUse { none, settle, retry, kill };

  ActionRun(asio::any_io_executor executor, LaunchPlan launch)
      : plan(std::move(launch)), timer(std::move(executor)) {}

  LaunchPlan plan;
  Phase phase = Phase::pending;
  pid_t pid = 0;
  bool stable = false;
  std::int64_t attempts = 0;
  asio::steady_timer timer;
  TimerUse timer_use = TimerUse::none;
  // Bumped whenever the timer is re-armed or disarmed, so that a handler
  // already queued for an earlier use recognises itself as stale.
  std::uint64_t epoch = 0;

  [[nodiscard]] bool has_process() const {
    return phase == Phase::alive || phase == Phase::stopping;
  }
  void disarm() {
    ++epoch;
    timer_use = TimerUse::none;
    timer.cancel();
  }
};

struct Supervisor::ServiceRun {
  enum class Mode { created, active, restarting, stopping, stopped };

  explicit ServiceRun(ServiceKey k) : key(std::move(k)) {}

  ServiceKey key;
  Mode mode = Mode::created;
  // Bumped whenever `actions` is replaced; timer handlers carry it.
  std::uint64_t generation = 0;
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

milliseconds clamp_ms(std::int64_t value) {
  return milliseconds(std::max<std::int64_t>(value, 0));
}

const char* signal_name(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? abbrev : "?";
}

}  // namespace

milliseconds retry_delay(const LaunchPlan::Retry& retry, std::int64_t attempt) {
  std::int64_t delay = std::max<std::int64_t>(retry.delay_ms, 0);
  const std::int64_t cap = retry.max_delay_ms ? std::max<std::int64_t>(*retry.max_delay_ms, 0)
                                              : std::numeric_limits<std::int64_t>::max();
  if (retry.backoff) {
    for (std::int64_t i = 1; i < attempt && delay < cap; ++i) {
      delay = delay > cap / 2 ? cap : delay * 2;
    }
  }
  return milliseconds(std::min(delay, cap));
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
    if (action->phase == ActionRun::Phase::alive)
      begin_stop(run, *action);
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
    if (action->phase == ActionRun::Phase::pending) {
      action->disarm();
      action->phase = ActionRun::Phase::stopped;
      ++cancelled;
    } else if (action->phase == ActionRun::Phase::alive) {
      begin_stop(run, *action);
      ++cancelled;
    }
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
      control_.signal_group(action->pid, SIGKILL);
    }
  }
}

bool Supervisor::idle() const {
  return std::none_of(services_.begin(), services_.end(),
                      [](const auto& entry) { return entry.second->has_process(); });
}

void Supervisor::reap() {
  for (auto& [key, run] : services_) {
    // Collect first, react after: reacting may replace the action list.
    std::vector<std::pair<ActionRun*, ExitStatus>> ended;
    for (auto& action : run->actions) {
      if (!action->has_process())
        continue;
      if (auto status = control_.poll_exit(action->pid))
        ended.emplace_back(action.get(), *status);
    }
    if (ended.empty())
      continue;
    for (auto& [action, status] : ended)
      on_exit(*run, *action, status);
    after_process_gone(*run);
  }
}

void Supervisor::start_all(ServiceRun& run) {
  ++run.generation;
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
                          ? milliseconds(action.plan.retry->stability_period_ms)
                          : default_stability_period;
  arm(run, action, period);
  action.timer_use = ActionRun::TimerUse::settle;
}

void Supervisor::begin_stop(ServiceRun& run, ActionRun& action) {
  action.phase = ActionRun::Phase::stopping;
  control_.signal_group(action.pid, action.plan.stop_signal);
  spdlog::info("action {} (pid {}): sent SIG{}", action.plan.name, action.pid,
               signal_name(action.plan.stop_signal));
  arm(run, action, clamp_ms(action.plan.stop_timeout_ms));
  action.timer_use = ActionRun::TimerUse::kill;
}

void Supervisor::on_exit(ServiceRun& run, ActionRun& action, ExitStatus status) {
  const pid_t pid = action.pid;
  action.pid = 0;
  action.disarm();
  if (action.phase == ActionRun::Phase::stopping) {
    action.phase = ActionRun::Phase::stopped;
    spdlog::info("action {} (pid {}) {}", action.plan.name, pid, describe(status));
    return;
  }
  const auto& retry = action.plan.retry;
  if (retry && (!retry->max_attempts || action.attempts < *retry->max_attempts)) {
    ++action.attempts;
    ++run.restarts;
    const auto delay = retry_delay(*retry, action.attempts);
    spdlog::warn("action {} (pid {}) {}; starting it again in {} ms (attempt {})", action.plan.name,
                 pid, describe(status), delay.count(), action.attempts);
    action.phase = ActionRun::Phase::pending;
    arm(run, action, delay);
    action.timer_use = ActionRun::TimerUse::retry;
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

void Supervisor::arm(ServiceRun& run, ActionRun& action, milliseconds delay) {
  action.disarm();
  const std::uint64_t epoch = action.epoch;
  const std::uint64_t generation = run.generation;
  const auto it = std::find_if(run.actions.begin(), run.actions.end(),
                               [&](const auto& candidate) { return candidate.get() == &action; });
  const auto index = static_cast<std::size_t>(it - run.actions.begin());
  action.timer.expires_after(delay);
  action.timer.async_wait(
      [this, key = run.key, generation, index, epoch](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted)
          return;
        on_timer(key, generation, index, epoch);
      });
}

void Supervisor::on_timer(const ServiceKey& key, std::uint64_t generation, std::size_t index,
                          std::uint64_t epoch) {
  const auto found = services_.find(key);
  if (found == services_.end())
    return;
  ServiceRun& run = *found->second;
  if (run.generation != generation || index >= run.actions.size())
    return;
  ActionRun& action = *run.actions[index];
  if (action.epoch != epoch)
    return;
  const auto use = action.timer_use;
  action.timer_use = ActionRun::TimerUse::none;
  switch (use) {
    case ActionRun::TimerUse::settle:
      if (action.phase != ActionRun::Phase::alive)
        return;
      action.stable = true;
      action.attempts = 0;
      if (state_of(run) == "running")
        spdlog::info("service {} running", run.key.name);
      return;
    case ActionRun::TimerUse::retry:
      if (action.phase == ActionRun::Phase::pending && run.mode == ServiceRun::Mode::active) {
        spawn(run, action);
      }
      return;
    case ActionRun::TimerUse::kill:
      if (action.phase != ActionRun::Phase::stopping)
        return;
      spdlog::warn("action {} (pid {}) still runs {} ms after SIG{}; sending SIGKILL",
                   action.plan.name, action.pid, action.plan.stop_timeout_ms,
                   signal_name(action.plan.stop_signal));
      control_.signal_group(action.pid, SIGKILL);
      return;
    case ActionRun::TimerUse::none:
      return;
  }
}

std::string Supervisor::state_of(const ServiceRun& run) const {
  using Phase = ActionRun::Phase;
  switch (run.mode) {
    case ServiceRun::Mode::created:
      return "created";
    case ServiceRun::Mode::restarting:
      return "starting";
    case ServiceRun::Mode::stopping:
      return "stopping";
    case ServiceRun::Mode::stopped:
      return "exited";
    case ServiceRun::Mode::active:
      break;
  }
  const auto count = [&](auto predicate) {
    return std::count_if(run.actions.begin(), run.actions.end(),
                         [&](const auto& action) { return predicate(*action); });
  };
  const auto total = static_cast<std::ptrdiff_t>(run.actions.size());
  if (count([](const ActionRun& a) { return a.phase == Phase::failed; }) > 0)
    return "failed";
  const auto alive = count([](const ActionRun& a) { return a.phase == Phase::alive; });
  const auto stable = count([](const ActionRun& a) { return a.phase == Phase::alive && a.stable; });
  if (total > 0 && stable == total)
    return "running";
  const auto settling = count([](const ActionRun& a) {
    return a.phase == Phase::pending || (a.phase == Phase::alive && !a.stable);
  });
  if (settling > 0)
    return "starting";
  if (alive == 0)
    return "exited";
  return "degraded";
}

}  // namespace kelo_proc_dev
