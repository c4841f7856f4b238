/*
 * Carries out a state machine's decisions on real processes, timers and the log. Requests, ended
 * processes and fired timers go into machine_, and carry_out runs the commands it answers with.
 * The outcome of a spawn goes straight back into the machine, so commands can nest. Apart from
 * end_strays nothing here calls reap, so the owner must do so for the machine to learn that
 * processes ended.
 */
#include <kelo_proc_dev/supervisor.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <utility>
#include <variant>

namespace kelo_proc_dev {

namespace asio = boost::asio;

namespace {

// How often the last sweep of a shutdown looks again for strays.
constexpr std::chrono::milliseconds stray_round{20};

}  // namespace

// shutdown_finished_ serves as a signal, not a clock: set to the latest time point, it is ended by
// a cancel.
Supervisor::Supervisor(asio::any_io_executor executor, ProcessControl& control,
                       std::filesystem::path log_dir)
    : executor_(std::move(executor)),
      control_(control),
      log_dir_(std::move(log_dir)),
      shutdown_finished_(executor_, asio::steady_timer::time_point::max()) {}

Supervisor::~Supervisor() = default;

void Supervisor::define(const ServiceKey& key) {
  machine_.define(key);
}

// The commands have been carried out when the value is returned, so the launches among them have
// already been tried.
std::int64_t Supervisor::restart(const ServiceKey& key, std::vector<LaunchPlan> plans) {
  auto answer = machine_.restart(key, std::move(plans));
  carry_out(answer.commands);
  return answer.value;
}

std::int64_t Supervisor::stop(const ServiceKey& key) {
  auto answer = machine_.stop(key);
  carry_out(answer.commands);
  return answer.value;
}

std::optional<ServiceSnapshot> Supervisor::status(const ServiceKey& key) const {
  auto snapshot = machine_.status(key);
  if (!snapshot)
    return snapshot;
  const auto now = std::chrono::steady_clock::now();
  for (auto& action : snapshot->actions) {
    if (!action.pid)
      continue;
    // The machine knows pids but not launch times, so the uptime is added here; without a recorded
    // launch it stays as the machine left it.
    if (const auto found = started_.find(static_cast<pid_t>(*action.pid)); found != started_.end())
      action.uptime = std::chrono::duration_cast<std::chrono::milliseconds>(now - found->second);
  }
  // The processes that keep a degraded service up, named by what runs.
  for (const auto leader : snapshot->leftover_trees) {
    for (const pid_t pid : control_.tree_processes(static_cast<pid_t>(leader)))
      snapshot->pids.push_back(pid);
  }
  return snapshot;
}

void Supervisor::keep_stopped(const ServiceKey& key) {
  machine_.keep_stopped(key);
}

void Supervisor::stop_all() {
  carry_out(machine_.stop_all());
}

void Supervisor::kill_all() {
  carry_out(machine_.kill_all());
}

asio::awaitable<bool> Supervisor::shut_down() {
  carry_out(machine_.shut_down());
  // The machine's ShutdownDone cancels the wait; it may have come already.
  if (!shutdown_clean_)
    (void)co_await shutdown_finished_.async_wait(asio::as_tuple(asio::use_awaitable));
  // A wait that ended with no ShutdownDone received counts as not clean.
  co_return shutdown_clean_.value_or(false);
}

// The limit is checked after a full round, so even a limit of zero reaps and kills once. A killed
// child remains a child until it is reaped, which is why each round starts with reap.
asio::awaitable<bool> Supervisor::end_strays(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(executor_);
  for (;;) {
    reap();
    control_.kill_strays();
    if (!control_.has_children())
      co_return true;
    if (std::chrono::steady_clock::now() >= until)
      co_return false;
    // Each killed parent hands its children on only as it dies.
    pause.expires_after(stray_round);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool Supervisor::idle() const {
  return machine_.idle();
}

void Supervisor::reap() {
  for (const auto& process : control_.reap_ended()) {
    // Orphaned descendants are reaped here too; only an action's own
    // process is news to the machine.
    if (machine_.is_action_process(process.pid)) {
      // Whether the tree still lives is asked along with the exit, since descendants can outlast
      // the action's own process.
      carry_out(machine_.exited(process.pid, process.status, control_.tree_alive(process.pid)));
    }
  }
  // The leaders of these trees have already ended, so no exit of an action will announce the end
  // of the rest; it has to be looked for at each reap.
  for (const pid_t leader : machine_.leftover_trees()) {
    if (!control_.tree_alive(leader))
      carry_out(machine_.tree_ended(leader));
  }
}

// Commands run in the order given. Those that answer a spawn run to their end before the next
// command of this list.
void Supervisor::carry_out(const Commands& commands) {
  for (const auto& command : commands)
    std::visit([this](const auto& one) { carry_out(one); }, command);
}

void Supervisor::carry_out(const SpawnAction& spawn) {
  auto pid = control_.spawn(spawn.plan, log_dir_ / log_file_name(spawn.plan.name));
  // The launch time is stored first because the pid is moved into the call below. A failed spawn
  // stores nothing but is still reported to the machine.
  if (pid)
    started_[*pid] = std::chrono::steady_clock::now();
  carry_out(machine_.spawned(spawn.action, std::move(pid)));
}

void Supervisor::carry_out(const SignalTree& signal) {
  control_.signal_tree(signal.leader, signal.signal);
}

void Supervisor::carry_out(const ForgetTree& forget) {
  // Without this, launch times of ended processes would pile up.
  started_.erase(forget.leader);
  control_.forget(forget.leader);
}

void Supervisor::carry_out(const KillKeeper& kill) {
  control_.kill_keeper(kill.leader);
}

void Supervisor::carry_out(const ArmTimer& arm) {
  // Arming an id again reuses its timer, and expires_after cancels the wait still pending on it. A
  // handler already queued can no longer be cancelled, so the token goes along to tell one arming
  // from another.
  auto& timer = timers_.try_emplace(arm.timer, executor_).first->second;
  timer.expires_after(arm.delay);
  timer.async_wait([this, id = arm.timer, token = arm.token](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted)
      return;
    carry_out(machine_.timer_fired(id, token));
  });
}

void Supervisor::carry_out(const DisarmTimer& disarm) {
  // Destroying the timer cancels its wait.
  timers_.erase(disarm.timer);
}

void Supervisor::carry_out(const LogLine& line) {
  switch (line.level) {
    case LogLevel::info:
      // The text is passed as an argument, not as the format, so braces in it are printed as they
      // are.
      spdlog::info("{}", line.text);
      return;
    case LogLevel::warn:
      spdlog::warn("{}", line.text);
      return;
    case LogLevel::error:
      spdlog::error("{}", line.text);
      return;
  }
}

void Supervisor::carry_out(const ShutdownDone& done) {
  // Stored before the cancel because shut_down reads it on waking. If nobody waits yet, the cancel
  // has no effect and the stored value keeps shut_down from waiting at all.
  shutdown_clean_ = done.clean;
  shutdown_finished_.cancel();
}

}  // namespace kelo_proc_dev
