// A manager killed with SIGKILL at any moment of its start, and started again
// the moment it is reaped, a thousand times over: no start is refused,
// however close behind the kill it comes. Each one resumes a service, so a
// kill often lands while a keeper it forked is still on its way to its
// exec, holding every descriptor of the manager's.
#include "manager_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace kelo_proc_dev::test_support {
namespace {

constexpr int rounds = 1000;
constexpr int actions_per_start = 8;

// The manager as a bare child: posix_spawn and nothing else between the
// kill of the last one and this start.
pid_t spawn_manager(const std::vector<std::string>& environment, const std::string& output) {
  const std::string program = manager_binary();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& entry : environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reaps what the killed managers left to the test (keepers ending their
// actions); whether nothing is left.
bool reap_leftovers() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(RestartAfterKill, AThousandKillsAndImmediateRestartsAreNeverRefused) {
  TempDir dir;
  // Orphans of every killed manager come to the test, which reaps them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto sleeper = write_script(dir.path() / "sleeper", "exec sleep 60");
  std::vector<std::string> environment;
  {
    RunningManager first(dir.path());
    ASSERT_TRUE(first.ready()) << first.process().output();
    const auto& socket = first.socket();
    // Keepers started one after another: most of a start is spent forking.
    std::string actions;
    for (int action = 0; action < actions_per_start; ++action) {
      ASSERT_TRUE(
          rpc(socket, "action.set",
              fmt::format(R"({{"spec":{{"name":"a{}","script":"{}"}}}})", action, sleeper.string()))
              .as_object()
              .contains("result"));
      actions += fmt::format(R"({}"a{}")", action == 0 ? "" : ",", action);
    }
    ASSERT_TRUE(rpc(socket, "service.set",
                    fmt::format(R"({{"config":{{"context_name":"core","service":{{"name":"s",)"
                                R"("actions":[{}]}}}}}})",
                                actions))
                    .as_object()
                    .contains("result"));
    ASSERT_TRUE(rpc(socket, "service.restart", R"({"name":"s"})").as_object().contains("result"));
    ASSERT_TRUE(service_reaches(socket, "s", "running"));
    first.process().signal(SIGKILL);
    ASSERT_EQ(first.process().wait(), 128 + SIGKILL);
    for (const auto& [name, value] : first.environment())
      environment.push_back(name + "=" + value);
  }
  const auto output = (dir.path() / "round.out").string();
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = spawn_manager(environment, output);
    ASSERT_GT(pid, 0);
    // Kills spread from the exec over the first keepers' starts.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 40 * 100));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << " ended by itself, status " << WEXITSTATUS(status) << ":\n"
        << read_file(output);
    (void)reap_leftovers();
  }
  {
    RunningManager last(dir.path());
    ASSERT_TRUE(last.ready()) << last.process().output();
    EXPECT_TRUE(service_reaches(last.socket(), "s", "running")) << last.process().output();
  }
  EXPECT_TRUE(wait_until(reap_leftovers, 10s));
}

}  // namespace
}  // namespace kelo_proc_dev::test_support
