// A process that comes to hold the pid of an action's ended main process,
// with its session and group ids equal to that pid, never gets a signal
// from the manager. The kernel is made to hand out that pid through
// ns_last_pid, so the test runs itself again as the first process of a pid
// namespace of its own (unshare --pid --fork --mount-proc), whose
// ns_last_pid it may set without touching the machine's.
#include "manager_support.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace kelo_proc_dev::test_support {
namespace {

namespace json = boost::json;

constexpr std::string_view inside_name = "KELO_PROC_DEV_TEST_IN_PID_NAMESPACE";
constexpr std::string_view mark_name = "KELO_PROC_DEV_TEST_MARK";

bool inside_namespace() {
  const char* value = std::getenv(std::string(inside_name).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

// A stranger to the manager: a session of its own led by the next pid the
// kernel gives after `after`, so that its session and group ids equal its
// pid.
pid_t start_stranger(pid_t after) {
  std::ofstream("/proc/sys/kernel/ns_last_pid") << after;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "303", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

class Stranger {
 public:
  explicit Stranger(pid_t after) : pid_(start_stranger(after)) {}
  ~Stranger() {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Alive and never signalled: a sleep that got SIGTERM would have ended.
  [[nodiscard]] bool untouched() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_;
};

class InNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inside_namespace())
      GTEST_SKIP() << "runs inside the pid namespace that PidReuse.InAPidNamespaceOfItsOwn makes";
    ASSERT_EQ(::getpid(), 1);
    ASSERT_TRUE(manager.ready()) << manager.process().output();
  }

  void start(std::string_view script) {
    const auto path = write_script(dir.path() / "action.sh", std::string(script));
    const auto spec = fmt::format(R"({{"spec":{{"name":"a","script":"{}","env":{{"{}":"{}"}}}}}})",
                                  path.string(), mark_name, dir.path().string());
    ASSERT_TRUE(rpc(manager.socket(), "action.set", spec).as_object().contains("result"));
    (void)rpc(manager.socket(), "service.set",
              R"({"config":{"context_name":"core","service":{"name":"svc","actions":["a"]}}})");
    const auto restarted = rpc(manager.socket(), "service.restart", R"({"name":"svc"})");
    ASSERT_TRUE(restarted.as_object().contains("result")) << json::serialize(restarted);
  }
  bool reaches(std::string_view state) { return service_reaches(manager.socket(), "svc", state); }
  pid_t leader() {
    pid_t pid = 0;
    (void)wait_until([&] {
      const auto now = service_status(manager.socket(), "svc");
      pid = now.contains("pid") ? static_cast<pid_t>(now.at("pid").as_int64()) : 0;
      return pid > 0;
    });
    return pid;
  }
  void stop_and_check(const Stranger& stranger) {
    (void)rpc(manager.socket(), "service.stop", R"({"name":"svc"})");
    EXPECT_TRUE(reaches("exited")) << manager.process().output();
    EXPECT_TRUE(stranger.untouched());
    EXPECT_TRUE(
        wait_until([&] { return processes_with_env(mark_name, dir.path().string()).empty(); }));
  }

  TempDir dir;
  RunningManager manager{dir.path()};
};

// The tree is gone and forgotten; its main process's pid is taken by a
// stranger leading a session and group of that id.
TEST_F(InNamespace, AStrangerWithTheEndedLeadersPidIsNeverSignalled) {
  ASSERT_NO_FATAL_FAILURE(start("exec sleep 1"));
  const pid_t old = leader();
  ASSERT_GT(old, 0);
  ASSERT_TRUE(reaches("exited")) << manager.process().output();
  // Nothing of the action may take the pid before the stranger does: the
  // main process is reaped, and its keeper is gone too (an exiting keeper
  // under LeakSanitizer starts a task of its own for the leak check).
  ASSERT_TRUE(wait_until([&] {
    return ::kill(old, 0) != 0 && errno == ESRCH &&
           processes_with_env(mark_name, dir.path().string()).empty();
  }));
  const Stranger stranger(old - 1);
  ASSERT_EQ(stranger.pid(), old) << "the kernel did not hand out the pid again";
  ASSERT_TRUE(wait_until([&] { return ::getsid(stranger.pid()) == old; }));
  ASSERT_EQ(::getpgid(stranger.pid()), old);
  stop_and_check(stranger);
  // Started again and stopped, with the stranger beside it.
  ASSERT_TRUE(
      rpc(manager.socket(), "service.restart", R"({"name":"svc"})").as_object().contains("result"));
  ASSERT_GT(leader(), 0);
  stop_and_check(stranger);
}

// The main process ended while a descendant runs on: its pid stays taken
// until the whole tree is gone, so no stranger can come to hold it.
TEST_F(InNamespace, TheLeadersPidStaysTakenWhileItsTreeRuns) {
  ASSERT_NO_FATAL_FAILURE(start("setsid sleep 301 &\nsleep 0.5\nexit 0"));
  const pid_t old = leader();
  ASSERT_GT(old, 0);
  ASSERT_TRUE(reaches("degraded")) << manager.process().output();
  const Stranger stranger(old - 1);
  EXPECT_NE(stranger.pid(), old);
  stop_and_check(stranger);
}

TEST(PidReuse, InAPidNamespaceOfItsOwn) {
  if (inside_namespace())
    GTEST_SKIP() << "the cases themselves run here";
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, for unshare --pid";
  TempDir dir;
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  ChildWithOutputFile inside(
      {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", self,
       "--gtest_filter=InNamespace.*"},
      {{std::string(inside_name), "1"},
       {"PATH", "/usr/bin:/bin"},
       {"KELO_E2E_BIN_DIR",
        std::getenv("KELO_E2E_BIN_DIR") != nullptr ? std::getenv("KELO_E2E_BIN_DIR") : ""}},
      dir.path() / "out");
  const auto status = inside.wait(60s);
  const auto output = inside.output();
  if (status != 0 && output.find("unshare failed") != std::string::npos)
    GTEST_SKIP() << "no pid namespace here: " << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

}  // namespace
}  // namespace kelo_proc_dev::test_support
