// The supervisor's machine stepped by hand, event by event, on a clock of
// the test's own; then the Asio layer that carries its commands out, over
// the fake process control.
#include "fake_process_control.hpp"
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/supervisor.hpp>
#include <kelo_proc_dev/supervisor_machine.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelo_proc_dev {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test_support::FakeProcessControl;

namespace sdk = kelo_proc_sdk;

// The plan of an action running /bin/<name>, made as the manager makes it
// from a stored action, so that the machine is stepped only with plans it
// can be given.
LaunchPlan made_plan(const std::string& name, std::int64_t stop_timeout_ms,
                     std::optional<sdk::RetryPolicy> retry_policy) {
  sdk::ActionSpec spec(name, "/bin/" + name);
  spec.stop_timeout_ms = stop_timeout_ms;
  spec.retry_policy = std::move(retry_policy);
  auto made = make_plan(spec);
  EXPECT_TRUE(made) << made.error().member << " " << made.error().what;
  return made ? *made : LaunchPlan{};
}

LaunchPlan plan(const std::string& name, std::int64_t stop_timeout_ms = 1000) {
  return made_plan(name, stop_timeout_ms, std::nullopt);
}

sdk::RetryPolicy retry(std::int64_t delay_ms, std::optional<std::int64_t> max_attempts) {
  sdk::RetryPolicy r;
  r.delay_ms = delay_ms;
  r.max_attempts = max_attempts;
  r.stability_period_ms = 20;
  return r;
}

LaunchPlan with_retry(const std::string& name, sdk::RetryPolicy policy,
                      std::int64_t stop_timeout_ms = 1000) {
  return made_plan(name, stop_timeout_ms, std::move(policy));
}

// Carries out the machine's commands as the Supervisor does, on a clock of
// its own: pids are handed out in order from 1000, a script named in
// `unrunnable` fails to start, every signal, forgotten tree and log line is
// kept, and an armed timer fires only when the test lets its time pass.
class Stepper {
 public:
  void apply(Commands commands) {
    for (auto& command : commands)
      std::visit([this](auto& one) { carry_out(one); }, command);
  }
  template <class T>
  T answer(Answer<T> reply) {
    apply(std::move(reply.commands));
    return reply.value;
  }

  // Lets the time pass, firing each timer that falls due on the way, in
  // the order they fall due.
  void elapse(milliseconds duration) {
    const auto until = now + duration;
    for (;;) {
      const auto next = std::min_element(timers.begin(), timers.end(), [](auto& a, auto& b) {
        return a.second.due < b.second.due;
      });
      if (next == timers.end() || next->second.due > until)
        break;
      const auto [id, armed] = *next;
      timers.erase(next);
      now = armed.due;
      apply(machine.timer_fired(id, armed.token));
    }
    now = until;
  }
  void end(pid_t pid, int exit_code, bool descendants_run = false) {
    apply(machine.exited(pid, WaitStatus{W_EXITCODE(exit_code, 0)}, descendants_run));
  }
  void kill_by(pid_t pid, int signal) { apply(machine.exited(pid, WaitStatus{signal}, false)); }

  [[nodiscard]] bool signalled(pid_t pid, int signal) const {
    return std::find(signals.begin(), signals.end(), std::pair{pid, signal}) != signals.end();
  }
  [[nodiscard]] bool any_sigkill() const {
    return std::any_of(signals.begin(), signals.end(),
                       [](const auto& sent) { return sent.second == SIGKILL; });
  }
  [[nodiscard]] bool logged(std::string_view line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  [[nodiscard]] std::string state(const ServiceKey& key) const {
    return std::string(state_word(machine.status(key)->state));
  }

  SupervisorMachine machine;
  milliseconds now{0};
  pid_t next_pid = 1000;
  std::set<std::string> unrunnable;
  std::vector<std::string> spawned;
  std::vector<std::pair<pid_t, int>> signals;
  std::vector<pid_t> forgotten;
  std::vector<pid_t> killed_keepers;
  std::vector<std::string> log;  // each line led by its level: "warn: ..."
  struct Armed {
    std::uint64_t token;
    milliseconds due;
  };
  std::map<TimerId, Armed> timers;
  std::optional<bool> shutdown_clean;
  int shutdowns_reported = 0;

 private:
  void carry_out(const SpawnAction& spawn) {
    spawned.push_back(spawn.plan.name);
    if (unrunnable.count(spawn.plan.script) != 0) {
      apply(machine.spawned(spawn.action, std::string("cannot run " + spawn.plan.script)));
      return;
    }
    apply(machine.spawned(spawn.action, next_pid++));
  }
  void carry_out(const SignalTree& signal) { signals.emplace_back(signal.leader, signal.signal); }
  void carry_out(const ForgetTree& forget) { forgotten.push_back(forget.leader); }
  void carry_out(const KillKeeper& kill) { killed_keepers.push_back(kill.leader); }
  void carry_out(const ArmTimer& arm) { timers[arm.timer] = {arm.token, now + arm.delay}; }
  void carry_out(const DisarmTimer& disarm) { timers.erase(disarm.timer); }
  void carry_out(const LogLine& line) {
    static constexpr const char* levels[] = {"info: ", "warn: ", "error: "};
    log.push_back(levels[static_cast<int>(line.level)] + line.text);
  }
  void carry_out(const ShutdownDone& done) {
    shutdown_clean = done.clean;
    ++shutdowns_reported;
  }
};

class SupervisorMachineTest : public ::testing::Test {
 protected:
  std::int64_t restart(std::vector<LaunchPlan> plans) {
    return step.answer(step.machine.restart(key, std::move(plans)));
  }
  std::int64_t stop() { return step.answer(step.machine.stop(key)); }
  std::string state() const { return step.state(key); }
  std::optional<ServiceSnapshot> status() const { return step.machine.status(key); }

  Stepper step;
  ServiceKey key{"core", "svc"};
};

TEST(RetryDelay, DoublesWithBackoffUpToTheCapAndNeverGoesBelowTheFloor) {
  struct Case {
    std::int64_t delay_ms;
    bool backoff;
    std::optional<std::int64_t> max_delay_ms;
    std::int64_t attempt;
    std::int64_t expected_ms;
  };
  const Case cases[] = {
      {100, false, std::nullopt, 1, 100},
      {100, false, std::nullopt, 7, 100},
      {100, true, std::nullopt, 1, 100},
      {100, true, std::nullopt, 2, 200},
      {100, true, std::nullopt, 4, 800},
      {100, true, 250, 3, 250},
      {100, true, 250, 60, 250},
      // Far past any sane attempt count the doubling must saturate, not wrap,
      // and no pause is longer than the longest time the manager arms.
      {100, true, std::nullopt, 200, max_duration_ms},
      // The floor wins over a smaller delay, and over a smaller cap.
      {0, false, std::nullopt, 1, 100},
      {0, true, std::nullopt, 30, 100},
      {30, true, std::nullopt, 2, 100},
      {30, true, std::nullopt, 3, 120},
      {100, false, 50, 1, 100},
  };
  for (const auto& c : cases) {
    sdk::RetryPolicy r;
    r.delay_ms = c.delay_ms;
    r.backoff = c.backoff;
    r.max_delay_ms = c.max_delay_ms;
    EXPECT_EQ(retry_delay(*with_retry("a", r).retry, c.attempt).count(), c.expected_ms)
        << "delay_ms=" << c.delay_ms << " backoff=" << c.backoff << " attempt=" << c.attempt;
  }
}

// Every line of one service's life, as the manager's log shows it.
TEST_F(SupervisorMachineTest, LogsEachStepOfAServicesLife) {
  restart({with_retry("a", retry(0, 1))});
  step.elapse(20ms);
  step.end(1000, 3);
  step.elapse(100ms);
  EXPECT_EQ(stop(), 1);
  step.kill_by(1001, SIGTERM);
  const std::vector<std::string> expected = {
      "info: service svc restart (job 1)",
      "info: action a of service svc started (pid 1000)",
      "info: service svc running",
      "warn: action a (pid 1000) exited with status 3; starting it again in 100 ms, the shortest "
      "pause allowed (attempt 1)",
      "info: action a of service svc started (pid 1001)",
      "info: action a (pid 1001): sent SIGTERM",
      "info: service svc stopping",
      "info: action a (pid 1001) killed by SIGTERM",
      "info: service svc stopped",
  };
  EXPECT_EQ(step.log, expected);
  EXPECT_EQ(step.forgotten, (std::vector<pid_t>{1000, 1001}));
  EXPECT_TRUE(step.machine.idle());
}

TEST_F(SupervisorMachineTest, ReportsRunningOnlyOnceEveryProcessOutlivedItsStabilityPeriod) {
  step.machine.define(key);
  EXPECT_EQ(state(), "created");
  auto policy = retry(10, 1);
  policy.stability_period_ms = 100;
  const auto job =
      restart({with_retry("a", policy), plan("b")});  // b has the default period, 300 ms
  EXPECT_EQ(state(), "starting");
  EXPECT_EQ(status()->pid, 1000);
  EXPECT_EQ(status()->current_run_id, job);
  step.elapse(299ms);
  EXPECT_EQ(state(), "starting");
  step.elapse(1ms);
  EXPECT_EQ(state(), "running");
  EXPECT_EQ(std::count(step.log.begin(), step.log.end(), "info: service svc running"), 1);
}

TEST_F(SupervisorMachineTest, CountsRestartsWithBackoffAndFailsWhenAttemptsRunOut) {
  auto policy = retry(150, 2);
  policy.backoff = true;
  restart({with_retry("a", policy)});
  step.end(1000, 3);
  EXPECT_EQ(state(), "starting");
  step.elapse(149ms);
  EXPECT_EQ(step.spawned.size(), 1u);
  EXPECT_EQ(status()->restarts, 0);
  step.elapse(1ms);
  EXPECT_EQ(step.spawned.size(), 2u);
  step.end(1001, 3);
  step.elapse(299ms);  // the second pause is twice the first
  EXPECT_EQ(step.spawned.size(), 2u);
  step.elapse(1ms);
  EXPECT_EQ(step.spawned.size(), 3u);
  step.end(1002, 3);
  EXPECT_EQ(state(), "failed");
  EXPECT_EQ(status()->restarts, 2);
  EXPECT_FALSE(status()->pid);
  EXPECT_TRUE(
      step.logged("error: action a (pid 1002) exited with status 3; not started again (attempts "
                  "used up)"));
  step.elapse(1h);
  EXPECT_EQ(step.spawned.size(), 3u);
}

TEST_F(SupervisorMachineTest, AttemptsStartAfreshOnlyOnceAProcessHasBeenStable) {
  restart({with_retry("a", retry(100, 1))});
  pid_t pid = 1000;
  for (int round = 0; round < 3; ++round, ++pid) {
    step.elapse(20ms);
    ASSERT_EQ(state(), "running") << round;
    step.end(pid, 1);
    EXPECT_EQ(state(), "starting") << round;
    step.elapse(100ms);
  }
  EXPECT_EQ(status()->restarts, 3);
  // Dying before the stability period ends uses the one attempt up.
  step.elapse(19ms);
  step.end(pid, 1);
  step.elapse(100ms);
  step.end(pid + 1, 1);
  EXPECT_EQ(state(), "failed");
}

// A script that exits at once, with no pause asked for and no attempt limit:
// the floor spaces its starts, and the start limit ends them.
TEST_F(SupervisorMachineTest, AScriptThatExitsAtOnceIsStartedFiveTimesThenFails) {
  restart({with_retry("a", retry(0, std::nullopt))});
  for (pid_t pid = 1000; pid < 1000 + start_limit_burst; ++pid) {
    ASSERT_EQ(step.spawned.size(), static_cast<std::size_t>(pid - 999));
    step.end(pid, 1);
    step.elapse(min_retry_delay - 1ms);
    EXPECT_EQ(step.spawned.size(), static_cast<std::size_t>(pid - 999)) << pid;
    step.elapse(1ms);
  }
  EXPECT_EQ(step.spawned.size(), 5u);
  EXPECT_EQ(state(), "failed");
  EXPECT_EQ(status()->restarts, 4);
  EXPECT_EQ(step.log.back(),
            "error: action a of service svc was started 5 times within 10 s; not started again "
            "until the next service.restart");
  step.elapse(1h);
  EXPECT_EQ(step.spawned.size(), 5u);
  EXPECT_TRUE(step.timers.empty());

  // The next restart starts it again, with a count of its own.
  restart({with_retry("a", retry(0, std::nullopt))});
  EXPECT_EQ(step.spawned.size(), 6u);
  EXPECT_EQ(state(), "starting");
  for (pid_t pid = 1005; pid < 1010; ++pid) {
    step.end(pid, 1);
    step.elapse(min_retry_delay);
  }
  EXPECT_EQ(step.spawned.size(), 10u);
  EXPECT_EQ(state(), "failed");
}

// The limit counts the starts of one window: starts spaced so that a sixth
// falls after the window closes go on for ever; spaced closer, they fail.
TEST(SupervisorMachine, TheStartLimitCountsTheStartsOfOneWindow) {
  struct Case {
    std::int64_t delay_ms;
    bool fails;
  };
  const Case cases[] = {
      {0, true},      // starts 0.0 0.1 0.2 0.3 0.4 s
      {1900, true},   // 0.0 1.9 3.8 5.7 7.6 s, the sixth due at 9.5 s
      {2400, false},  // 0.0 2.4 4.8 7.2 9.6 s, the sixth due at 12.0 s
  };
  for (const auto& c : cases) {
    Stepper step;
    const ServiceKey key{"core", "svc"};
    (void)step.answer(step.machine.restart(key, {with_retry("a", retry(c.delay_ms, {}))}));
    for (int round = 0; round < 40 && step.state(key) != "failed"; ++round) {
      step.end(step.next_pid - 1, 1);
      step.elapse(std::max(milliseconds(c.delay_ms), min_retry_delay));
    }
    EXPECT_EQ(step.state(key) == "failed", c.fails) << c.delay_ms;
    EXPECT_EQ(step.spawned.size(), c.fails ? 5u : 41u) << c.delay_ms;
  }
}

TEST(SupervisorMachine, ProcessWithoutRetryEndsTheServiceByHowItEnded) {
  struct Case {
    WaitStatus status;
    const char* state;
  };
  const Case cases[] = {
      {WaitStatus{W_EXITCODE(0, 0)}, "exited"},
      {WaitStatus{W_EXITCODE(1, 0)}, "failed"},
      {WaitStatus{SIGSEGV}, "failed"},
  };
  for (const auto& c : cases) {
    Stepper step;
    const ServiceKey key{"core", "svc"};
    step.apply(step.machine.restart(key, {plan("a")}).commands);
    step.apply(step.machine.exited(1000, c.status, false));
    EXPECT_EQ(step.state(key), c.state) << describe(c.status);
    step.elapse(1h);
    EXPECT_EQ(step.spawned.size(), 1u) << describe(c.status);
  }
}

TEST_F(SupervisorMachineTest, OneOfTwoEndingCleanlyIsDegraded) {
  restart({plan("a"), plan("b")});
  step.elapse(300ms);
  ASSERT_EQ(state(), "running");
  step.end(1001, 0);
  EXPECT_EQ(state(), "degraded");
}

TEST_F(SupervisorMachineTest, UnrunnableScriptFailsTheServiceAndTheOthersStillStart) {
  step.unrunnable.insert("/bin/b");
  restart({plan("a"), plan("b"), plan("c")});
  EXPECT_EQ(state(), "failed");
  EXPECT_EQ(step.spawned, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(step.logged("error: action b of service svc failed: cannot run /bin/b"));
  EXPECT_FALSE(step.machine.idle());
}

TEST_F(SupervisorMachineTest, StopEscalatesToSigkillAtEachActionsOwnLimit) {
  restart({plan("a", 30), plan("b", 5000)});
  EXPECT_EQ(stop(), 2);
  EXPECT_TRUE(step.signalled(1000, SIGTERM));
  EXPECT_TRUE(step.signalled(1001, SIGTERM));
  step.kill_by(1001, SIGTERM);  // b obeys, a ignores it
  step.elapse(29ms);
  EXPECT_FALSE(step.any_sigkill());
  step.elapse(1ms);
  EXPECT_TRUE(step.signalled(1000, SIGKILL));
  EXPECT_TRUE(
      step.logged("warn: action a (pid 1000) still runs 30 ms after SIGTERM; sending "
                  "SIGKILL"));
  EXPECT_EQ(state(), "stopping");
  step.elapse(1h);
  EXPECT_EQ(step.signals.size(), 3u);  // one SIGKILL, to a only
  step.kill_by(1000, SIGKILL);
  EXPECT_EQ(state(), "exited");
  EXPECT_TRUE(step.machine.idle());
}

// A keeper that does not end its tree within its limit after SIGKILL (its
// action stopped it) is killed itself, for the tree it runs and for the
// trees that outlived their leader; one that ends its tree in time is not.
TEST_F(SupervisorMachineTest, AKeeperThatDoesNotAnswerItsSigkillIsKilled) {
  restart({plan("a", 1000), plan("b", 1000), plan("quick", 1000)});
  step.end(1001, 0, true);
  EXPECT_EQ(stop(), 3);
  step.elapse(1000ms);
  EXPECT_TRUE(step.signalled(1000, SIGKILL));
  EXPECT_TRUE(step.signalled(1001, SIGKILL));
  EXPECT_TRUE(step.signalled(1002, SIGKILL));
  step.kill_by(1002, SIGKILL);
  step.elapse(keeper_answer_limit - 1ms);
  EXPECT_TRUE(step.killed_keepers.empty());
  step.elapse(1ms);
  EXPECT_EQ(step.killed_keepers, (std::vector<pid_t>{1000, 1001}));
  EXPECT_TRUE(step.logged(
      "error: action a (pid 1000) still runs 500 ms after SIGKILL: its keeper does not answer "
      "(stopped, or stuck); killing the keeper, and what it keeps with it"));
  EXPECT_TRUE(step.logged(
      "error: action b (descendants of pid 1001) still runs 500 ms after SIGKILL: its keeper "
      "does not answer (stopped, or stuck); killing the keeper, and what it keeps with it"));
  EXPECT_EQ(state(), "stopping");
  step.kill_by(1000, SIGKILL);
  step.apply(step.machine.tree_ended(1001));
  EXPECT_EQ(state(), "exited");
  step.elapse(1h);
  EXPECT_EQ(step.killed_keepers.size(), 2u);
}

TEST_F(SupervisorMachineTest, StopCancelsAPendingRespawn) {
  restart({with_retry("a", retry(50, std::nullopt))});
  step.end(1000, 1);
  ASSERT_EQ(state(), "starting");
  EXPECT_EQ(stop(), 1);
  EXPECT_EQ(state(), "exited");
  step.elapse(1h);
  EXPECT_EQ(step.spawned.size(), 1u);
  EXPECT_TRUE(step.timers.empty());
}

TEST_F(SupervisorMachineTest, RestartStartsTheNewProcessesOnlyOnceTheOldAreGone) {
  restart({plan("a")});
  const auto second_job = restart({plan("a")});
  EXPECT_TRUE(step.signalled(1000, SIGTERM));
  EXPECT_EQ(step.spawned.size(), 1u);
  EXPECT_EQ(state(), "starting");
  step.kill_by(1000, SIGTERM);
  EXPECT_EQ(step.spawned.size(), 2u);
  EXPECT_EQ(status()->pid, 1001);
  EXPECT_EQ(status()->current_run_id, second_job);
  EXPECT_EQ(status()->restarts, 0);
}

// A second restart while the first still waits for the old processes sends
// no second stop signal and keeps the first one's stop limit.
TEST_F(SupervisorMachineTest, RestartsInARowStopTheOldProcessesOnce) {
  restart({plan("a", 100)});
  restart({plan("a", 100)});
  step.elapse(60ms);
  restart({plan("a", 100)});
  EXPECT_EQ(step.signals, (std::vector<std::pair<pid_t, int>>{{1000, SIGTERM}}));
  step.elapse(40ms);
  EXPECT_TRUE(step.signalled(1000, SIGKILL));
  step.kill_by(1000, SIGKILL);
  EXPECT_EQ(step.spawned.size(), 2u);
  EXPECT_EQ(status()->current_run_id, 3);
}

TEST_F(SupervisorMachineTest, DescendantsOfAnEndedProcessKeepTheActionUntilTheyAreGone) {
  restart({plan("a", 30)});
  step.end(1000, 0, /*descendants_run=*/true);  // it forked, then ended cleanly
  EXPECT_EQ(state(), "degraded");
  EXPECT_FALSE(step.machine.idle());
  EXPECT_FALSE(status()->pid);
  EXPECT_EQ(step.machine.leftover_trees(), std::vector<pid_t>{1000});
  EXPECT_FALSE(step.machine.is_action_process(1000));

  EXPECT_EQ(stop(), 1);
  EXPECT_TRUE(step.signalled(1000, SIGTERM));
  step.elapse(30ms);
  EXPECT_TRUE(step.signalled(1000, SIGKILL));
  EXPECT_EQ(state(), "stopping");
  EXPECT_TRUE(step.forgotten.empty());
  step.apply(step.machine.tree_ended(1000));
  EXPECT_EQ(state(), "exited");
  EXPECT_TRUE(step.machine.idle());
  EXPECT_EQ(step.forgotten, std::vector<pid_t>{1000});
}

// One line for each event, and a tree whose leader has ended is named by
// the pid it had, never as a pid 0.
TEST_F(SupervisorMachineTest, LogsOneLinePerEventAndNamesLeftoverTreesByTheirLeader) {
  restart({with_retry("a", retry(100, 1), 30)});
  step.end(1000, 3, /*descendants_run=*/true);
  step.apply(step.machine.tree_ended(1000));
  step.elapse(100ms);
  step.end(1001, 0, /*descendants_run=*/true);
  EXPECT_EQ(stop(), 1);
  step.elapse(30ms);
  step.apply(step.machine.kill_all());
  const std::vector<std::string> expected = {
      "info: service svc restart (job 1)",
      "info: action a of service svc started (pid 1000)",
      "warn: action a (pid 1000) exited with status 3; its descendants still run; it is started "
      "again once they have ended",
      "warn: action a: the last process of its tree ended; starting it again in 100 ms (attempt "
      "1)",
      "info: action a of service svc started (pid 1001)",
      "warn: action a (pid 1001) exited with status 0; its descendants still run; it is started "
      "again once they have ended",
      "info: action a (descendants of pid 1001): sent SIGTERM",
      "info: service svc stopping",
      "warn: action a (descendants of pid 1001) still runs 30 ms after SIGTERM; sending SIGKILL",
      "warn: action a (descendants of pid 1001): sending SIGKILL",
  };
  EXPECT_EQ(step.log, expected);
}

// A process under a retry policy that ends while its descendants run on
// (a daemon that forked and left) is started again only once the whole
// tree has ended: the action never runs in two copies, and meanwhile the
// service is degraded, its leftover tree named in its snapshot.
TEST_F(SupervisorMachineTest, AForkingActionUnderRetryNeverRunsInTwoCopies) {
  restart({with_retry("daemon", retry(100, 3)), plan("other")});
  step.elapse(default_stability_period);
  step.end(1000, 0, /*descendants_run=*/true);
  EXPECT_EQ(state(), "degraded");
  EXPECT_EQ(status()->leftover_trees, std::vector<std::int64_t>{1000});
  EXPECT_EQ(status()->pids, std::vector<std::int64_t>{1001});
  step.elapse(1h);
  EXPECT_EQ(step.spawned, (std::vector<std::string>{"daemon", "other"}));
  EXPECT_EQ(state(), "degraded");
  step.apply(step.machine.tree_ended(1000));
  EXPECT_EQ(state(), "starting");
  step.elapse(100ms);
  EXPECT_EQ(step.spawned, (std::vector<std::string>{"daemon", "other", "daemon"}));
  step.elapse(20ms);
  EXPECT_EQ(state(), "running");
  // Ended with its tree while it runs no copy: retried at once as before.
  step.end(1002, 1);
  EXPECT_EQ(state(), "starting");
}

TEST_F(SupervisorMachineTest, RestartWaitsForTheDescendantsOfTheOldProcesses) {
  restart({plan("a")});
  restart({plan("a")});
  step.apply(step.machine.exited(1000, WaitStatus{SIGTERM}, /*descendants_run=*/true));
  EXPECT_EQ(step.spawned.size(), 1u);
  EXPECT_EQ(state(), "starting");
  step.apply(step.machine.tree_ended(1000));
  EXPECT_EQ(step.spawned.size(), 2u);
}

// A timer whose cancellation lost the race with its firing: the firing
// comes, with the token of an arming the machine no longer holds.
TEST_F(SupervisorMachineTest, AFiringOfAnOutdatedArmingChangesNothing) {
  restart({plan("a", 30)});
  // The settle timer, then (by its higher id) the start limit's window.
  ASSERT_EQ(step.timers.size(), 2u);
  const auto [settle_timer, settle] = *step.timers.begin();
  ASSERT_EQ(settle_timer & start_window_bit, 0u);
  EXPECT_EQ(stop(), 1);  // the stop limit's arming replaces the settle one
  EXPECT_TRUE(step.machine.timer_fired(settle_timer, settle.token).empty());
  EXPECT_FALSE(step.any_sigkill());
  EXPECT_EQ(state(), "stopping");
}

TEST_F(SupervisorMachineTest, StopAllLeavesNothingRunning) {
  restart({plan("a")});
  step.apply(step.machine.restart({"other", "svc"}, {plan("b")}).commands);
  step.apply(step.machine.stop_all());
  EXPECT_FALSE(step.machine.idle());
  step.kill_by(1000, SIGTERM);
  step.kill_by(1001, SIGTERM);
  EXPECT_TRUE(step.machine.idle());
  EXPECT_EQ(step.state({"other", "svc"}), "exited");
}

// A service that stops cleanly but slowly, within its own stop limit: the
// shutdown waits for it as long as that limit, and kills nothing.
TEST_F(SupervisorMachineTest, ShutdownWaitsForASlowStopWithinTheLongestStopLimit) {
  restart({plan("slow", 5000)});
  step.apply(step.machine.restart({"other", "quick"}, {plan("quick", 30)}).commands);
  step.apply(step.machine.shut_down());
  EXPECT_TRUE(step.signalled(1000, SIGTERM));
  EXPECT_TRUE(step.signalled(1001, SIGTERM));
  step.kill_by(1001, SIGTERM);
  step.elapse(2000ms);  // the slow one traps SIGTERM and needs 2 s
  EXPECT_FALSE(step.shutdown_clean);
  step.end(1000, 0);
  EXPECT_EQ(step.shutdown_clean, true);
  EXPECT_FALSE(step.any_sigkill());
  EXPECT_TRUE(step.timers.empty());
  step.elapse(1h);
  EXPECT_EQ(step.shutdowns_reported, 1);
}

// Killed at its stop limit and still there: one more SIGKILL a grace
// period later, and the shutdown ends all the same, not cleanly.
TEST_F(SupervisorMachineTest, ShutdownEndsAGracePeriodAfterTheLongestStopLimit) {
  restart({plan("stuck", 5000)});
  step.apply(step.machine.restart({"other", "quick"}, {plan("quick", 30)}).commands);
  step.apply(step.machine.shut_down());
  step.kill_by(1001, SIGTERM);
  step.elapse(5000ms);
  EXPECT_TRUE(step.signalled(1000, SIGKILL));
  step.elapse(shutdown_grace - 1ms);
  EXPECT_FALSE(step.shutdown_clean);
  step.elapse(1ms);
  EXPECT_EQ(step.shutdown_clean, false);
  EXPECT_EQ(std::count(step.signals.begin(), step.signals.end(), std::pair{1000, SIGKILL}), 2);
  EXPECT_EQ(step.log.back(),
            "error: processes still ran 1000 ms after their stop limit; their keepers are killed "
            "and what is left is killed as strays");
  EXPECT_EQ(step.killed_keepers, (std::vector<pid_t>{1000, 1000}))
      << "once at its limit to answer SIGKILL, once at the deadline";
  EXPECT_TRUE(step.timers.empty());
  step.kill_by(1000, SIGKILL);
  EXPECT_EQ(step.shutdowns_reported, 1);
}

// Once the shutdown has begun nothing new starts, by a restart or a retry.
TEST_F(SupervisorMachineTest, NothingStartsOnceTheShutdownHasBegun) {
  restart({with_retry("a", retry(100, std::nullopt), 5000)});
  step.apply(step.machine.shut_down());
  EXPECT_EQ(restart({plan("b")}), 0);
  EXPECT_TRUE(step.logged("warn: service svc is not restarted: the manager is stopping"));
  step.end(1000, 1);
  step.elapse(1h);
  EXPECT_EQ(step.spawned, std::vector<std::string>{"a"});
  EXPECT_EQ(step.shutdown_clean, true);
}

TEST_F(SupervisorMachineTest, ShutdownWithNothingRunningEndsAtOnce) {
  restart({plan("a")});
  step.end(1000, 0);
  step.apply(step.machine.shut_down());
  EXPECT_EQ(step.shutdown_clean, true);
  EXPECT_TRUE(step.timers.empty());
  EXPECT_TRUE(step.machine.shut_down().empty());
  EXPECT_EQ(step.shutdowns_reported, 1);
}

// A second interrupt: SIGKILL to everything at once, and the shutdown ends
// cleanly as soon as the processes are gone.
TEST_F(SupervisorMachineTest, KillAllDuringAShutdownEndsItWithoutWaiting) {
  restart({plan("a", 5000)});
  step.apply(step.machine.shut_down());
  step.elapse(10ms);
  step.apply(step.machine.kill_all());
  EXPECT_TRUE(step.signalled(1000, SIGKILL));
  EXPECT_TRUE(step.logged("warn: action a (pid 1000): sending SIGKILL"));
  step.kill_by(1000, SIGKILL);
  EXPECT_EQ(step.shutdown_clean, true);
}

// The Asio layer: commands carried out with real timers (short ones, each
// io_context run bounded) and the fake process control.
class SupervisorTest : public ::testing::Test {
 protected:
  std::string state() const { return std::string(state_word(supervisor.status(key)->state)); }

  boost::asio::io_context io;
  FakeProcessControl control;
  Supervisor supervisor{io.get_executor(), control, "/logs"};
  ServiceKey key{"core", "svc"};
};

TEST_F(SupervisorTest, CarriesOutSpawnsTimersSignalsAndReaps) {
  auto a = with_retry("a", retry(5, 1), 30);
  supervisor.restart(key, {a});
  EXPECT_EQ(control.log_files, std::vector<std::filesystem::path>{"/logs/a.log"});
  // run_for returns once the stability period's timer has fired and no work is left.
  io.run_for(2s);
  EXPECT_EQ(state(), "running");

  EXPECT_EQ(supervisor.stop(key), 1);
  EXPECT_TRUE(control.signalled(1000, SIGTERM));
  io.restart();
  io.run_for(2s);
  EXPECT_TRUE(control.signalled(1000, SIGKILL));

  control.descendants.insert(1000);
  control.kill_by(1000, SIGKILL);
  control.kill_by(4242, 0);  // an orphan the manager reaps as subreaper
  supervisor.reap();
  EXPECT_EQ(state(), "stopping");
  control.descendants.erase(1000);
  supervisor.reap();
  EXPECT_EQ(state(), "exited");
  EXPECT_TRUE(supervisor.idle());
  EXPECT_EQ(control.forgotten, std::vector<pid_t>{1000});
}

// What --status shows of a degraded service: the processes of the tree
// that outlived its leader, as the process control finds them.
TEST_F(SupervisorTest, StatusNamesTheProcessesOfALeftoverTree) {
  supervisor.restart(key, {with_retry("daemon", retry(5, 1))});
  control.descendants.insert(1000);
  control.processes[1000] = {2001, 2002};
  control.end(1000, 0);
  supervisor.reap();
  EXPECT_EQ(state(), "degraded");
  EXPECT_EQ(supervisor.status(key)->pids, (std::vector<std::int64_t>{2001, 2002}));
}

TEST_F(SupervisorTest, ShutDownCompletesWhenTheLastProcessIsReaped) {
  supervisor.restart(key, {plan("a", 5000)});
  std::optional<bool> clean;
  boost::asio::co_spawn(io, supervisor.shut_down(), [&](const std::exception_ptr& failure, bool c) {
    EXPECT_FALSE(failure);
    clean = c;
  });
  io.poll();
  EXPECT_TRUE(control.signalled(1000, SIGTERM));
  EXPECT_FALSE(clean);
  control.kill_by(1000, SIGTERM);
  supervisor.reap();
  io.restart();
  io.run_for(2s);
  EXPECT_EQ(clean, true);
}

}  // namespace
}  // namespace kelo_proc_dev
