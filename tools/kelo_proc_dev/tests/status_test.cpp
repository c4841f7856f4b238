// What the manager says about its services outside RPC: the report of
// `kelo_proc_dev --status` with its exit statuses, and the STATUS= text for
// a service manager.
#include <kelo_proc_dev/service_list.hpp>
#include <kelo_proc_dev/status_query.hpp>

#include <gtest/gtest.h>

namespace kelo_proc_dev {
namespace {

// As an older manager answers: no actions.
const ServiceListEntry running{"core", "kelo_orv", "running", {41, 42}, std::nullopt};
const ServiceListEntry one_pid{"core", "web", "running", {7}, std::nullopt};
const ServiceListEntry stopped{"core", "batch", "exited", {}, std::nullopt};
const ServiceListEntry degraded{"core", "half", "degraded", {9}, std::nullopt};
const ServiceListEntry elsewhere{"test", "kelo_orv", "failed", {}, std::nullopt};
const ServiceListEntry hostile{"core", "a\nb", "run\x1b[2Jning", {}, std::nullopt};
// With its actions: one up for a minute and two seconds, one waiting to be
// started again after three restarts.
const ServiceListEntry with_actions{
    "core",
    "kelo_orv",
    "starting",
    {41},
    std::vector<ActionListEntry>{{"kelo_orv", "running", 41, 62'000, 0},
                                 {"kelo_orv_ui", "restarting", std::nullopt, std::nullopt, 3}}};

TEST(StatusReport, TableAndExitStatusForEveryService) {
  struct Case {
    std::vector<ServiceListEntry> services;
    std::string output;
    int exit_status;
  };
  const Case cases[] = {
      {{}, "no services\n", 3},
      {{running, one_pid},
       "SERVICE   CONTEXT  STATE    PIDS\n"
       "kelo_orv  core     running  41 42\n"
       "web       core     running  7\n",
       0},
      {{running, stopped},
       "SERVICE   CONTEXT  STATE    PIDS\n"
       "kelo_orv  core     running  41 42\n"
       "batch     core     exited   -\n",
       3},
      // Some processes run, but not all: not "running" for a script.
      {{degraded},
       "SERVICE  CONTEXT  STATE     PIDS\n"
       "half     core     degraded  9\n",
       3},
      // A row per action below its service, with its pid, uptime and
      // restarts; a service that is not running is not for a script.
      {{with_actions, one_pid},
       "SERVICE        CONTEXT  STATE       PIDS  UPTIME  RESTARTS\n"
       "kelo_orv       core     starting    41\n"
       "  kelo_orv              running     41    01:02   0\n"
       "  kelo_orv_ui           restarting  -     -       3\n"
       "web            core     running     7\n",
       3},
      // A client chose the names: one service stays one row.
      {{hostile},
       "SERVICE  CONTEXT  STATE             PIDS\n"
       "a\\nb     core     run\\u001b[2Jning  -\n",
       3},
  };
  for (const Case& c : cases) {
    const StatusReport report = status_report({c.services, std::nullopt}, std::nullopt);
    EXPECT_EQ(report.output, c.output);
    EXPECT_EQ(report.error, "");
    EXPECT_EQ(report.exit_status, c.exit_status) << c.output;
  }
}

TEST(StatusReport, OneServiceByName) {
  struct Case {
    std::string name;
    std::string output;
    std::string error;
    int exit_status;
  };
  const ServiceListOutput list{{running, one_pid, stopped, degraded}, std::nullopt};
  const Case cases[] = {
      {"kelo_orv", "kelo_orv: running (pids 41 42)\n", "", 0},
      {"web", "web: running (pid 7)\n", "", 0},
      {"batch", "batch: exited (no process)\n", "", 3},
      {"half", "half: degraded (pid 9)\n", "", 3},
      {"ghost", "", "kelo_proc_dev: no service named ghost\n", 4},
      {"gh\x1bost", "", "kelo_proc_dev: no service named gh\\u001bost\n", 4},
  };
  for (const Case& c : cases) {
    const StatusReport report = status_report(list, c.name);
    EXPECT_EQ(report.output, c.output) << c.name;
    EXPECT_EQ(report.error, c.error) << c.name;
    EXPECT_EQ(report.exit_status, c.exit_status) << c.name;
  }

  // The same name in two contexts: each line names its context, and both
  // must run.
  const StatusReport both = status_report({{running, elsewhere}, std::nullopt}, "kelo_orv");
  EXPECT_EQ(both.output,
            "core/kelo_orv: running (pids 41 42)\ntest/kelo_orv: failed (no process)\n");
  EXPECT_EQ(both.exit_status, 3);

  // Each action on a line of its own below its service's.
  const StatusReport detailed = status_report({{with_actions}, std::nullopt}, "kelo_orv");
  EXPECT_EQ(detailed.output,
            "kelo_orv: starting (pid 41)\n"
            "  kelo_orv: running, pid 41, uptime 01:02, restarts 0\n"
            "  kelo_orv_ui: restarting, no process, restarts 3\n");
  EXPECT_EQ(detailed.exit_status, 3);
}

// What --wait waits for: no service it is about still "starting".
TEST(StatusReport, PastStartingForTheNamedServiceOrEveryOne) {
  const ServiceListOutput list{{with_actions, one_pid, stopped}, std::nullopt};
  EXPECT_FALSE(past_starting(list, std::nullopt));
  EXPECT_FALSE(past_starting(list, "kelo_orv"));
  EXPECT_TRUE(past_starting(list, "web"));
  EXPECT_TRUE(past_starting(list, "batch"));  // exited is past it too
  EXPECT_TRUE(past_starting(list, "ghost"));  // nothing to wait for
  EXPECT_TRUE(past_starting({}, std::nullopt));
}

TEST(StatusReport, UptimeAsPsShowsElapsedTime) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds elapsed;
    const char* shown;
  };
  const Case cases[] = {
      {milliseconds(999), "00:00"},
      {milliseconds(62'000), "01:02"},
      {milliseconds(3'600'000), "01:00:00"},
      {milliseconds(86'399'000), "23:59:59"},
      {milliseconds(90'061'000), "1-01:01:01"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(elapsed_text(c.elapsed), c.shown) << c.elapsed.count();
}

TEST(StatusSummary, CountsAndNamesEachServiceOnOneLine) {
  struct Case {
    std::vector<ServiceListEntry> services;
    std::size_t max_shown;
    std::string summary;
  };
  const Case cases[] = {
      {{}, 8, "no services"},
      {{running}, 8, "1 service: core/kelo_orv running"},
      {{running, stopped, elsewhere},
       8,
       "3 services: core/kelo_orv running, core/batch exited, test/kelo_orv failed"},
      {{running, stopped, elsewhere}, 2, "3 services: core/kelo_orv running, core/batch exited, …"},
      {{hostile}, 8, "1 service: core/a\\nb run\\u001b[2Jning"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_summary({c.services, std::nullopt}, c.max_shown), c.summary);
  }
}

}  // namespace
}  // namespace kelo_proc_dev
