// The processes kelo_proc_dev starts, as a user finds them afterwards: real
// scripts that fork, leave their group or session and ignore SIGTERM, and a
// manager that is stopped by service.stop, SIGHUP, SIGTERM or SIGKILL. Each
// case names the states it must pass, the lines the manager must log and
// checks that no process of the scripts is left (found by an environment
// mark that every descendant inherits).
#include "manager_support.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace kelo_proc_dev::test_support {
namespace {

namespace json = boost::json;

constexpr std::string_view mark_name = "KELO_PROC_DEV_TEST_MARK";

// Ignores SIGTERM and tries to move into its parent's (the manager's)
// process group, which a session leader may not do.
constexpr std::string_view group_escaping_child =
    "exec perl -e '$SIG{TERM} = \"IGNORE\"; setpgrp(0, getpgrp(getppid())); "
    "print \"moved: \", (getpgrp(0) == getpgrp(getppid()) ? \"yes\" : \"no\"), \"\\n\"; "
    "sleep 1 while 1'";
// A grandchild that leaves both the group and the session, and ignores
// SIGTERM; its parent stays until it is killed.
constexpr std::string_view session_escaping_grandchild =
    "setsid sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' &\n"
    "trap '' TERM\nwhile :; do sleep 0.05; done";
constexpr std::string_view forking_script = "sleep 777 &\nexit 0";
// Traps SIGTERM and needs two seconds to end cleanly.
constexpr std::string_view slow_clean_stop =
    "trap 'sleep 2; exit 0' TERM\nwhile :; do sleep 0.05; done";
// Its child leaves for a session of its own while the parent still runs,
// then the parent ends: nothing is left to find it by but its ancestry.
constexpr std::string_view session_leaving_child = "setsid sleep 301 &\nexit 0";
// Sixty levels, each a session of its own that starts the next and ignores
// SIGTERM; the parents stay.
constexpr std::string_view setsid_chain =
    "d=${DEPTH:-60}\n"
    "if [ \"$d\" -gt 0 ]; then DEPTH=$((d - 1)) setsid \"$0\" & fi\n"
    "trap '' TERM\nwhile :; do sleep 0.05; done";
// Sixty levels, each of which leaves a sleeper that ignores SIGTERM in a
// session of its own, starts the next level and ends.
constexpr std::string_view orphaned_setsid_chain =
    "d=${DEPTH:-60}\ntrap '' TERM\nsetsid sleep 301 &\n"
    "if [ \"$d\" -gt 0 ]; then DEPTH=$((d - 1)) setsid \"$0\" & fi\nexit 0";

// Sends SIGSTOP to its keeper (its parent, of the same user) and runs on.
constexpr std::string_view keeper_stopping_script = "kill -STOP $PPID\nexec sleep 301";
// A child that sends SIGSTOP to the keeper again and again, so that it
// never runs for long, beside a parent that ignores SIGTERM.
constexpr std::string_view keeper_freezing_script =
    "keeper=$PPID\ntrap '' TERM\n"
    "(trap '' TERM; while kill -STOP $keeper 2>/dev/null; do :; done) &\n"
    "while :; do sleep 0.05; done";

enum class Trigger { service_stop, sighup, sigterm, manager_sigkill };

struct Case {
  std::string_view title;
  std::string_view script;
  std::string_view spec_members;  // after "script", each with a leading comma
  std::string_view state_before;  // once its processes run
  std::size_t processes;          // at least this many run then
  Trigger trigger;
  std::vector<std::string_view> states_after;  // from the trigger on, in order
  std::vector<std::string_view> log_lines;     // in the manager's output
  std::optional<int> manager_status;           // how the manager ends, if it does
  std::chrono::milliseconds manager_ends_within;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.title;
}

class ProcessTree : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_TRUE(manager->ready()) << manager->process().output(); }
  // A failed case must not leave its processes behind for the next ones.
  void TearDown() override {
    for (const pid_t pid : left())
      ::kill(pid, SIGKILL);
  }

  json::value set_and_restart(const Case& c) {
    const auto spec =
        fmt::format(R"({{"name":"tree","script":"{}","env":{{"{}":"{}"}}{}}})",
                    write_script(dir.path() / "tree.sh", std::string(c.script)).string(), mark_name,
                    mark(), c.spec_members);
    const auto set = rpc(manager->socket(), "action.set", fmt::format(R"({{"spec":{}}})", spec));
    EXPECT_TRUE(set.as_object().contains("result")) << json::serialize(set);
    (void)rpc(manager->socket(), "service.set",
              R"({"config":{"context_name":"core","service":{"name":"svc","actions":["tree"]}}})");
    return rpc(manager->socket(), "service.restart", R"({"name":"svc"})");
  }
  std::string state() { return service_state(manager->socket(), "svc"); }
  bool reaches(std::string_view wanted) {
    return service_reaches(manager->socket(), "svc", wanted);
  }
  std::string mark() const { return dir.path().string(); }
  std::vector<pid_t> left() const { return processes_with_env(mark_name, mark()); }

  TempDir dir;
  std::unique_ptr<RunningManager> manager = std::make_unique<RunningManager>(dir.path());
};

TEST_P(ProcessTree, EveryProcessOfTheActionEndsWithIt) {
  const Case& c = GetParam();
  const auto restarted = set_and_restart(c);
  ASSERT_TRUE(restarted.as_object().contains("result")) << json::serialize(restarted);
  ASSERT_TRUE(reaches(c.state_before)) << state() << manager->process().output();
  // Give the scripts time to fork what they fork.
  ASSERT_TRUE(wait_until([&] { return left().size() >= c.processes; })) << left().size();

  switch (c.trigger) {
    case Trigger::service_stop: {
      const auto stopped = rpc(manager->socket(), "service.stop", R"({"name":"svc"})");
      EXPECT_EQ(stopped.at("result"), json::parse(R"({"cancelled":1,"ok":true})"));
      break;
    }
    case Trigger::sighup:
      manager->process().signal(SIGHUP);
      break;
    case Trigger::sigterm:
      manager->process().signal(SIGTERM);
      break;
    case Trigger::manager_sigkill:
      manager->process().signal(SIGKILL);
      break;
  }
  for (const auto wanted : c.states_after)
    EXPECT_TRUE(reaches(wanted)) << wanted << " / " << state();
  if (c.manager_status) {
    EXPECT_EQ(manager->process().wait(c.manager_ends_within), c.manager_status)
        << manager->process().output();
  }
  EXPECT_TRUE(wait_until([&] { return left().empty(); }, 3s)) << left().size();
  const auto output = manager->process().output();
  for (const auto line : c.log_lines)
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;

  if (c.manager_status == 0) {
    EXPECT_FALSE(std::filesystem::exists(manager->socket()));
    EXPECT_FALSE(std::filesystem::exists(manager->socket().string() + ".lock"));
  }
  if (c.trigger == Trigger::manager_sigkill) {
    // What the killed manager left (its socket file and lock) lets the next
    // one start. The old processes died with their manager; the next one
    // starts the service again from its state file, with a process of its
    // own.
    manager = std::make_unique<RunningManager>(dir.path());
    EXPECT_TRUE(manager->ready()) << manager->process().output();
    EXPECT_TRUE(reaches("running")) << state() << manager->process().output();
    EXPECT_TRUE(wait_until([&] {
      return action_processes(mark_name, mark()).size() >= c.processes;
    })) << left().size();
  }
}

const Case tree_cases[] = {
    {"GroupEscapingChildIsKilledAtTheStopLimit",
     group_escaping_child,
     R"(,"stop_timeout_ms":1000)",
     "running",
     1,
     Trigger::service_stop,
     {"stopping", "exited"},
     {"sent SIGTERM", "still runs 1000 ms after SIGTERM; sending SIGKILL"},
     std::nullopt,
     0s},
    {"GrandchildThatLeftTheSessionIsKilledByPid",
     session_escaping_grandchild,
     R"(,"stop_timeout_ms":500)",
     "running",
     2,
     Trigger::service_stop,
     {"stopping", "exited"},
     {"sending SIGKILL"},
     std::nullopt,
     0s},
    {"ForkingScriptKeepsTheServiceUpAndIsStoppedWithIt",
     forking_script,
     "",
     "degraded",
     1,
     Trigger::service_stop,
     {"exited"},
     {"exited with status 0; its descendants still run"},
     std::nullopt,
     0s},
    {"SighupStopsEverythingInOrder",
     session_escaping_grandchild,
     R"(,"stop_timeout_ms":300)",
     "running",
     2,
     Trigger::sighup,
     {},
     {"received SIGHUP; stopping every service", "kelo_proc_dev stopped"},
     0,
     2500ms},
    {"SigtermEndsTheManagerWithinTheStopLimitPlusASecond",
     group_escaping_child,
     R"(,"stop_timeout_ms":1000)",
     "running",
     1,
     Trigger::sigterm,
     {},
     {"sending SIGKILL", "kelo_proc_dev stopped"},
     0,
     3s},
    // Waited for up to its own stop limit, well past the shutdown's grace
    // period: nothing is killed and the manager ends cleanly.
    {"SigtermWaitsForAServiceThatStopsSlowlyWithinItsLimit",
     slow_clean_stop,
     R"(,"stop_timeout_ms":5000)",
     "running",
     1,
     Trigger::sigterm,
     {},
     {"exited with status 0", "kelo_proc_dev stopped"},
     0,
     6s},
    {"ChildInASessionOfItsOwnKeepsTheServiceDegradedAndIsStopped",
     session_leaving_child,
     "",
     "degraded",
     1,
     Trigger::service_stop,
     {"exited"},
     {"exited with status 0; its descendants still run"},
     std::nullopt,
     0s},
    {"SetsidChainIsKilledWholeAtTheStopLimit",
     setsid_chain,
     R"(,"stop_timeout_ms":500)",
     "running",
     61,
     Trigger::service_stop,
     {"stopping", "exited"},
     {"sending SIGKILL"},
     std::nullopt,
     0s},
    {"SetsidChainWhoseParentsEndedIsKilledWhole",
     orphaned_setsid_chain,
     R"(,"stop_timeout_ms":500)",
     "degraded",
     61,
     Trigger::service_stop,
     {"stopping", "exited"},
     {"sending SIGKILL"},
     std::nullopt,
     0s},
    {"SetsidChainEndsWithTheManagersSigterm",
     setsid_chain,
     R"(,"stop_timeout_ms":500)",
     "running",
     61,
     Trigger::sigterm,
     {},
     {"sending SIGKILL", "kelo_proc_dev stopped"},
     0,
     3s},
    {"GrandchildInASessionOfItsOwnEndsWithAKilledManager",
     session_escaping_grandchild,
     R"(,"stop_timeout_ms":500)",
     "running",
     2,
     Trigger::manager_sigkill,
     {},
     {},
     128 + SIGKILL,
     2s},
    // Each order wakes the keeper: the stop goes as for any action.
    {"AnActionThatStopsItsKeeperIsStoppedAllTheSame",
     keeper_stopping_script,
     R"(,"stop_timeout_ms":1000)",
     "running",
     1,
     Trigger::service_stop,
     {"exited"},
     {"sent SIGTERM"},
     std::nullopt,
     0s},
    // The keeper can hardly carry out the SIGKILL: the manager kills the
    // keeper itself at its limit to answer (unless the keeper made it in a
    // moment it ran), and what it kept comes to the manager, which kills it.
    {"AnActionThatKeepsStoppingItsKeeperEndsWithinItsLimitAndABound",
     keeper_freezing_script,
     R"(,"stop_timeout_ms":500)",
     "running",
     2,
     Trigger::service_stop,
     {"exited"},
     {"sent SIGTERM", "still runs 500 ms after SIGTERM; sending SIGKILL"},
     std::nullopt,
     0s},
    {"SigtermEndsAManagerWhoseActionKeepsStoppingItsKeeperWithNothingLeft",
     keeper_freezing_script,
     R"(,"stop_timeout_ms":500)",
     "running",
     2,
     Trigger::sigterm,
     {},
     {"kelo_proc_dev stopped"},
     0,
     3s},
    {"ManagerKilledBySigkillTakesItsChildrenAlong",
     "exec sleep 777",
     "",
     "running",
     1,
     Trigger::manager_sigkill,
     {},
     {},
     128 + SIGKILL,
     2s},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProcessTree, ::testing::ValuesIn(tree_cases),
                         [](const auto& param_info) {
                           return std::string(param_info.param.title);
                         });

// A script under a retry policy that starts a daemon in a session of its
// own and exits 0: started once, not again while the daemon runs, the
// service degraded, and --status names the daemon's pid.
TEST(ForkingActionUnderRetry, RunsInOneCopyAndStatusShowsWhatItLeft) {
  TempDir dir;
  RunningManager manager(dir.path());
  ASSERT_TRUE(manager.ready()) << manager.process().output();
  const auto script = write_script(dir.path() / "daemon.sh", "setsid sleep 301 &\nexit 0");
  const auto set =
      rpc(manager.socket(), "action.set",
          fmt::format(R"({{"spec":{{"name":"daemon","script":"{}","env":{{"{}":"{}"}},)"
                      R"("retry_policy":{{"max_attempts":3,"delay_ms":100}}}}}})",
                      script.string(), mark_name, dir.path().string()));
  ASSERT_TRUE(set.as_object().contains("result")) << json::serialize(set);
  (void)rpc(manager.socket(), "service.set",
            R"({"config":{"context_name":"core","service":{"name":"svc","actions":["daemon"]}}})");
  (void)rpc(manager.socket(), "service.restart", R"({"name":"svc"})");
  ASSERT_TRUE(service_reaches(manager.socket(), "svc", "degraded"))
      << service_state(manager.socket(), "svc");
  // Some retry pauses long: a second copy would have started by now.
  (void)wait_until([] { return false; }, 600ms);
  const auto daemons = action_processes(mark_name, dir.path().string());
  ASSERT_EQ(daemons.size(), 1u);
  EXPECT_EQ(processes_with_env(mark_name, dir.path().string()).size(), 2u) << "one keeper";
  EXPECT_EQ(service_state(manager.socket(), "svc"), "degraded");

  ChildWithOutputFile status(
      {manager_binary(), "--status", "svc", "--socket", manager.socket().string()},
      manager.environment(), dir.path() / "status.out");
  EXPECT_EQ(status.wait(), 3);
  EXPECT_EQ(status.output(),
            fmt::format("svc: degraded (pid {})\n  daemon: restarting, no process, restarts 0\n",
                        daemons.front()));

  (void)rpc(manager.socket(), "service.stop", R"({"name":"svc"})");
  EXPECT_TRUE(service_reaches(manager.socket(), "svc", "exited"));
  EXPECT_TRUE(
      wait_until([&] { return processes_with_env(mark_name, dir.path().string()).empty(); }, 3s));
  EXPECT_EQ(manager.process().output().find("daemon of service svc started (pid"),
            manager.process().output().rfind("daemon of service svc started (pid"))
      << manager.process().output();
}

// The manager refuses a command-line value it cannot honour before it binds
// anything, with one short line naming the option.
TEST(ManagerCommandLine, RefusesAValueOutsideItsRange) {
  struct OptionCase {
    const char* option;
    std::vector<std::string> values;
    const char* message;
  };
  const OptionCase cases[] = {
      {"--request-timeout-ms",
       {"9223372036855", "99999999999999999999", "abc", "0", "-5", "86400001", "1.5", ""},
       "--request-timeout-ms: expected a whole number of milliseconds from 1 to 86400000"},
      {"--action-log-max-bytes",
       {"9223372036854775808", "99999999999999999999", "-1", "10M", "1.5", ""},
       "--action-log-max-bytes: expected a whole number of bytes from 0 (never) to "
       "9223372036854775807"},
  };
  for (const OptionCase& c : cases) {
    for (const std::string& value : c.values) {
      TempDir dir;
      ChildWithOutputFile manager({manager_binary(), c.option, value},
                                  {{"KELO_SOCKET_DIR", dir.path().string()}}, dir.path() / "out");
      EXPECT_EQ(manager.wait(), 2) << c.option << " " << value;
      const auto output = manager.output();
      EXPECT_NE(output.find(c.message), std::string::npos) << value << ": " << output;
      EXPECT_LT(output.size(), 200u) << output;
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "kelo_proc")) << value;
    }
  }
}

// The help fits a screen and sends the reader on to the manual page, which
// holds the long explanations once.
TEST(ManagerCommandLine, HelpListsTheOptionsAndPointsToTheManual) {
  TempDir dir;
  ChildWithOutputFile manager({manager_binary(), "--help"}, {{"XDG_STATE_HOME", "/state"}},
                              dir.path() / "out");
  EXPECT_EQ(manager.wait(), 0);
  const auto help = manager.output();
  for (const auto* text :
       {"--request-timeout-ms MS:1..86400000=30000", "--action-log-max-bytes BYTES=10485760",
        "--status [NAME]", "--state-dir DIR=/state/kelo_proc_dev"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
  EXPECT_TRUE(help.ends_with("see kelo_proc_dev(1)\n")) << help;
  EXPECT_LE(std::count(help.begin(), help.end(), '\n'), 40) << help;
}

class ManagerLogs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager.ready()) << manager.process().output(); }
  TempDir dir;
  RunningManager manager{dir.path()};
};

TEST_F(ManagerLogs, ALogFileThatCannotBeOpenedIsNamed) {
  std::filesystem::create_directories(manager.log_dir() / "blocked.log");
  const auto script = write_script(dir.path() / "ok.sh", "exec sleep 60");
  (void)rpc(manager.socket(), "action.set",
            fmt::format(R"({{"spec":{{"name":"blocked","script":"{}"}}}})", script.string()));
  (void)rpc(manager.socket(), "service.set",
            R"({"config":{"context_name":"core","service":{"name":"svc","actions":["blocked"]}}})");
  (void)rpc(manager.socket(), "service.restart", R"({"name":"svc"})");
  const auto status = rpc(manager.socket(), "service.status", R"({"name":"svc"})");
  EXPECT_EQ(status.at("result").at("state"), "failed");
  const auto expected =
      fmt::format("cannot use the log file {}: it is a directory, not a regular file",
                  (manager.log_dir() / "blocked.log").string());
  EXPECT_NE(manager.process().output().find(expected), std::string::npos)
      << manager.process().output();
}

// Names a client chose reach the log escaped: one event stays one line and
// carries no terminal control of the client's.
TEST_F(ManagerLogs, ControlCharactersInLoggedValuesAreEscaped) {
  struct Escaped {
    std::string name;
    std::string_view shown;
  };
  const Escaped cases[] = {
      {"lf\n2024-01-01T00:00:00.000000Z  INFO kelo_proc_dev: forged",
       R"(lf\n2024-01-01T00:00:00.000000Z  INFO kelo_proc_dev: forged)"},
      {"esc\x1b[31mred", R"(esc\u001b[31mred)"},
      {"cr\rover", R"(cr\rover)"},
      {"tab\tand\bback", R"(tab\tand\bback)"},
      {"del\x7f", R"(del\u007f)"},
      {"c1\xc2\x9b", R"(c1\u009b)"},
      // Bidirectional controls would reorder the rest of the line on screen.
      {"rtl\xe2\x80\xae"
       "gpj.sh isolate\xe2\x81\xa6",
       R"(rtl\u202egpj.sh isolate\u2066)"},
      {"plain é", "plain é"},
  };
  const auto script = write_script(dir.path() / "ok.sh", "exit 0").string();
  for (const auto& c : cases) {
    const auto params = fmt::format(R"({{"spec":{{"name":{},"script":"{}"}}}})",
                                    json::serialize(json::string(c.name)), script);
    const auto reply = rpc(manager.socket(), "action.set", params);
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    const auto line = fmt::format("action {} set\n", c.shown);
    EXPECT_TRUE(
        wait_until([&] { return manager.process().output().find(line) != std::string::npos; }, 2s))
        << c.shown << "\n"
        << manager.process().output();
  }
  const auto output = manager.process().output();
  EXPECT_EQ(output.find('\x1b'), std::string::npos);
  EXPECT_EQ(output.find('\r'), std::string::npos);
  EXPECT_EQ(output.find("\nforged"), std::string::npos);
  std::size_t lines = 0;
  for (std::string_view rest(output); !rest.empty();) {
    const auto end = rest.find('\n');
    const auto one = rest.substr(0, end);
    EXPECT_NE(one.find(" kelo_proc_dev: "), std::string::npos) << one;
    ++lines;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  EXPECT_GE(lines, std::size(cases));
}

}  // namespace
}  // namespace kelo_proc_dev::test_support
