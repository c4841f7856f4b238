#include "fake_process_control.hpp"
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/supervisor.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace kelo_proc_dev {
namespace {

using namespace std::chrono_literals;
using test_support::FakeProcessControl;

LaunchPlan plan(std::string name, std::int64_t stop_timeout_ms = 1000) {
  LaunchPlan p;
  p.name = std::move(name);
  p.script = "/bin/" + p.name;
  p.stop_signal = SIGTERM;
  p.stop_timeout_ms = stop_timeout_ms;
  return p;
}

LaunchPlan::Retry retry(std::int64_t delay_ms, std::optional<std::int64_t> max_attempts) {
  LaunchPlan::Retry r;
  r.delay_ms = delay_ms;
  r.max_attempts = max_attempts;
  r.stability_period_ms = 20;
  return r;
}

class SupervisorTest : public ::testing::Test {
 protected:
  // Runs the io_context until the condition holds, for at most two seconds.
  bool run_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      io.run_for(5ms);
      io.restart();
      supervisor.reap();
    }
    return true;
  }
  std::string state() const { return std::string(state_word(supervisor.status(key)->state)); }

  boost::asio::io_context io;
  FakeProcessControl control;
  Supervisor supervisor{io.get_executor(), control, "/logs"};
  ServiceKey key{"core", "svc"};
};

TEST(RetryDelay, DoublesWithBackoffUpToTheCap) {
  struct Case {
    bool backoff;
    std::optional<std::int64_t> max_delay_ms;
    std::int64_t attempt;
    std::int64_t expected_ms;
  };
  const Case cases[] = {
      {false, std::nullopt, 1, 100},
      {false, std::nullopt, 7, 100},
      {true, std::nullopt, 1, 100},
      {true, std::nullopt, 2, 200},
      {true, std::nullopt, 4, 800},
      {true, 250, 3, 250},
      {true, 250, 60, 250},
      {false, 50, 1, 50},
      // Far past any sane attempt count the doubling must saturate, not wrap,
      // and no pause is longer than the longest time the manager arms.
      {true, std::nullopt, 200, max_duration_ms},
  };
  for (const auto& c : cases) {
    LaunchPlan::Retry r;
    r.delay_ms = 100;
    r.backoff = c.backoff;
    r.max_delay_ms = c.max_delay_ms;
    EXPECT_EQ(retry_delay(r, c.attempt).count(), c.expected_ms)
        << "backoff=" << c.backoff << " attempt=" << c.attempt;
  }
}

TEST_F(SupervisorTest, ReportsCreatedThenRunningOnlyAfterTheStabilityPeriod) {
  supervisor.define(key);
  EXPECT_EQ(state(), "created");
  auto a = plan("a");
  a.retry = retry(10, 1);
  a.retry->stability_period_ms = 100;
  const auto job = supervisor.restart(key, {a, plan("b")});
  EXPECT_EQ(state(), "starting");
  EXPECT_EQ(supervisor.status(key)->pid, 1000);
  EXPECT_EQ(supervisor.status(key)->current_run_id, job);
  ASSERT_TRUE(run_until([&] { return state() == "running"; }));
  EXPECT_EQ(control.log_files.front(), "/logs/a.log");
}

TEST_F(SupervisorTest, CountsRestartsAndFailsWhenAttemptsRunOut) {
  auto a = plan("a");
  a.retry = retry(5, 2);
  supervisor.restart(key, {a});
  // Every incarnation dies at once.
  ASSERT_TRUE(run_until([&] {
    for (pid_t pid : control.live)
      control.end(pid, 3);
    return state() == "failed";
  }));
  EXPECT_EQ(control.spawned.size(), 3u);  // the first start and two attempts
  EXPECT_EQ(supervisor.status(key)->restarts, 2);
  EXPECT_FALSE(supervisor.status(key)->pid);
}

TEST_F(SupervisorTest, AttemptsStartAfreshOnceAProcessHasBeenStable) {
  auto a = plan("a");
  a.retry = retry(5, 1);
  supervisor.restart(key, {a});
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(run_until([&] { return state() == "running"; })) << round;
    control.end(*control.live.begin(), 1);
    supervisor.reap();
    EXPECT_EQ(state(), "starting");
  }
  EXPECT_EQ(supervisor.status(key)->restarts, 3);
}

TEST_F(SupervisorTest, ProcessWithoutRetryEndsTheServiceByItsExitStatus) {
  struct Case {
    int exit_code;
    const char* state;
  };
  for (const Case c : {Case{0, "exited"}, Case{1, "failed"}}) {
    supervisor.restart(key, {plan("a")});
    control.end(*control.live.begin(), c.exit_code);
    supervisor.reap();
    EXPECT_EQ(state(), c.state) << c.exit_code;
  }
}

TEST_F(SupervisorTest, OneOfTwoEndingCleanlyIsDegraded) {
  supervisor.restart(key, {plan("a"), plan("b")});
  ASSERT_TRUE(run_until([&] { return state() == "running"; }));
  control.end(1001, 0);
  supervisor.reap();
  EXPECT_EQ(state(), "degraded");
}

TEST_F(SupervisorTest, UnrunnableScriptFailsTheService) {
  control.unrunnable.insert("/bin/b");
  supervisor.restart(key, {plan("a"), plan("b")});
  EXPECT_EQ(state(), "failed");
}

TEST_F(SupervisorTest, StopEscalatesToSigkillAfterTheTimeout) {
  supervisor.restart(key, {plan("a", 30), plan("b", 5000)});
  EXPECT_EQ(supervisor.stop(key), 2);
  EXPECT_TRUE(control.signalled(1000, SIGTERM));
  EXPECT_TRUE(control.signalled(1001, SIGTERM));
  control.kill_by(1001, SIGTERM);  // b obeys, a ignores it
  ASSERT_TRUE(run_until([&] { return control.signalled(1000, SIGKILL); }));
  EXPECT_EQ(state(), "stopping");
  EXPECT_FALSE(control.signalled(1001, SIGKILL));
  control.kill_by(1000, SIGKILL);
  supervisor.reap();
  EXPECT_EQ(state(), "exited");
  EXPECT_TRUE(supervisor.idle());
}

TEST_F(SupervisorTest, StopCancelsAPendingRestart) {
  auto a = plan("a");
  a.retry = retry(50, std::nullopt);
  supervisor.restart(key, {a});
  control.end(1000, 1);
  supervisor.reap();
  ASSERT_EQ(state(), "starting");
  EXPECT_EQ(supervisor.stop(key), 1);
  EXPECT_EQ(state(), "exited");
  io.run_for(100ms);
  EXPECT_EQ(control.spawned.size(), 1u);
}

TEST_F(SupervisorTest, RestartStartsTheNewProcessesOnlyOnceTheOldAreGone) {
  supervisor.restart(key, {plan("a")});
  const auto second_job = supervisor.restart(key, {plan("a")});
  EXPECT_TRUE(control.signalled(1000, SIGTERM));
  EXPECT_EQ(control.spawned.size(), 1u);
  EXPECT_EQ(state(), "starting");
  control.kill_by(1000, SIGTERM);
  supervisor.reap();
  EXPECT_EQ(control.spawned.size(), 2u);
  EXPECT_EQ(supervisor.status(key)->pid, 1001);
  EXPECT_EQ(supervisor.status(key)->current_run_id, second_job);
  EXPECT_EQ(supervisor.status(key)->restarts, 0);
}

TEST_F(SupervisorTest, DescendantsOfAnEndedProcessKeepTheActionUntilTheyAreGone) {
  supervisor.restart(key, {plan("a", 30)});
  control.descendants.insert(1000);  // it forked, then ended cleanly
  control.end(1000, 0);
  supervisor.reap();
  EXPECT_EQ(state(), "degraded");
  EXPECT_FALSE(supervisor.idle());
  EXPECT_FALSE(supervisor.status(key)->pid);

  EXPECT_EQ(supervisor.stop(key), 1);
  EXPECT_TRUE(control.signalled(1000, SIGTERM));
  ASSERT_TRUE(run_until([&] { return control.signalled(1000, SIGKILL); }));
  EXPECT_EQ(state(), "stopping");
  control.descendants.erase(1000);
  supervisor.reap();
  EXPECT_EQ(state(), "exited");
  EXPECT_TRUE(supervisor.idle());
  EXPECT_EQ(control.forgotten, std::vector<pid_t>{1000});
}

TEST_F(SupervisorTest, RestartWaitsForTheDescendantsOfTheOldProcesses) {
  supervisor.restart(key, {plan("a")});
  control.descendants.insert(1000);
  supervisor.restart(key, {plan("a")});
  control.kill_by(1000, SIGTERM);
  supervisor.reap();
  EXPECT_EQ(control.spawned.size(), 1u);
  EXPECT_EQ(state(), "starting");
  control.descendants.erase(1000);
  supervisor.reap();
  EXPECT_EQ(control.spawned.size(), 2u);
}

TEST_F(SupervisorTest, StopAllLeavesNothingRunning) {
  supervisor.restart(key, {plan("a")});
  supervisor.restart({"other", "svc"}, {plan("b")});
  supervisor.stop_all();
  EXPECT_FALSE(supervisor.idle());
  control.kill_by(1000, SIGTERM);
  control.kill_by(1001, SIGTERM);
  supervisor.reap();
  EXPECT_TRUE(supervisor.idle());
}

}  // namespace
}  // namespace kelo_proc_dev
