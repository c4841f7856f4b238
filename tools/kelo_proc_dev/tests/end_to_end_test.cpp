// The main job with real processes: kelo_proc_dev as the process manager,
// kelo_orv --start and --stop as its client, the backend and kelo_orv_ui as
// what it runs.
#include "manager_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>

namespace kelo_proc_dev::test_support {
namespace {

struct Child {
  pid_t pid;
  std::string name;
  friend auto operator<=>(const Child&, const Child&) = default;
};

// The live (not zombie) children of a process, from /proc.
std::set<Child> children_of(pid_t parent) {
  std::set<Child> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
      continue;
    char state = 0;
    long ppid = 0;
    std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid);
    if (ppid == parent && state != 'Z') {
      found.insert({static_cast<pid_t>(std::stol(name)), text.substr(open + 1, close - open - 1)});
    }
  }
  return found;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager->ready()) << manager->process().output(); }

  // Runs kelo_orv with the given flag against the manager; returns its
  // exit status and leaves its output in `last_output`.
  std::optional<int> kelo_orv(const std::string& flag) {
    const auto output = dir.path() / fmt::format("kelo_orv{}.out", ++runs);
    ChildWithOutputFile command({kelo_orv_binary, flag},
                                {{"KELO_SOCKET_DIR", dir.path().string()},
                                 {"HOME", dir.path().string()},
                                 {"PATH", "/usr/bin:/bin"},
                                 {"NO_COLOR", "1"}},
                                output);
    auto status = command.wait(45s);
    last_output = command.output();
    return status;
  }
  // The programs the manager runs, each under a keeper of its own (this
  // same executable) that is the manager's child.
  std::set<Child> product() {
    std::set<Child> programs;
    for (const auto& keeper : children_of(manager->process().pid())) {
      EXPECT_TRUE(is_keeper(keeper.pid)) << keeper.name;
      for (const auto& program : children_of(keeper.pid))
        programs.insert(program);
    }
    return programs;
  }
  static std::set<std::string> names(const std::set<Child>& children) {
    std::set<std::string> result;
    for (const auto& child : children)
      result.insert(child.name);
    return result;
  }

  const std::string kelo_orv_binary = program_binary("kelo_orv", KELO_ORV_BINARY);
  TempDir dir;
  std::unique_ptr<RunningManager> manager = std::make_unique<RunningManager>(dir.path());
  std::string last_output;
  int runs = 0;
};

TEST_F(EndToEnd, StartRunsBothProgramsStartAgainRestartsThemStopEndsThem) {
  const std::set<std::string> both{"kelo_orv", "kelo_orv_ui"};

  ASSERT_EQ(kelo_orv("--start"), 0) << last_output << manager->process().output();
  EXPECT_NE(last_output.find("kelo_orv started (pid: Some("), std::string::npos) << last_output;
  const auto first = product();
  EXPECT_EQ(names(first), both);
  // kelo_orv registers the programs beside itself: the manager must run
  // those files, the installed ones when the test runs against a package.
  const auto bin_dir = std::filesystem::path(kelo_orv_binary).parent_path();
  for (const auto& child : first) {
    EXPECT_TRUE(process_exists(child.pid)) << child.name;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", child.pid), error);
    EXPECT_EQ(exe, bin_dir / child.name) << error.message();
  }
  EXPECT_TRUE(wait_until([&] {
    return read_file(manager->log_dir() / "kelo_orv.log").find("kelo_orv v" KELO_ORV_VERSION) !=
           std::string::npos;
  }));

  ASSERT_EQ(kelo_orv("--start"), 0) << last_output << manager->process().output();
  const auto second = product();
  EXPECT_EQ(names(second), both);
  for (const auto& old : first) {
    EXPECT_FALSE(process_exists(old.pid)) << old.name;
    for (const auto& now : second)
      EXPECT_NE(now.pid, old.pid) << now.name;
  }

  ASSERT_EQ(kelo_orv("--stop"), 0) << last_output << manager->process().output();
  EXPECT_NE(last_output.find("kelo_orv stopped successfully"), std::string::npos) << last_output;
  for (const auto& child : second)
    EXPECT_FALSE(process_exists(child.pid)) << child.name;
  EXPECT_TRUE(product().empty());

  ASSERT_EQ(kelo_orv("--stop"), 0) << last_output;
  EXPECT_NE(last_output.find("kelo_orv is already stopped"), std::string::npos) << last_output;
}

// The manager restarted under a running product: the new one knows the
// service from its state file and runs it again, so --stop stops it; after
// another restart the stopped product stays stopped.
TEST_F(EndToEnd, ManagerRestartKeepsTheProductAndStopStillWorks) {
  const std::set<std::string> both{"kelo_orv", "kelo_orv_ui"};
  ASSERT_EQ(kelo_orv("--start"), 0) << last_output << manager->process().output();
  const auto before = product();
  ASSERT_EQ(names(before), both);

  const auto restart_manager = [&] {
    manager->process().signal(SIGTERM);
    EXPECT_EQ(manager->process().wait(), 0) << manager->process().output();
    manager = std::make_unique<RunningManager>(dir.path());
    ASSERT_TRUE(manager->ready()) << manager->process().output();
  };
  ASSERT_NO_FATAL_FAILURE(restart_manager());
  EXPECT_TRUE(wait_until([&] { return names(product()) == both; })) << manager->process().output();
  for (const auto& old : before)
    EXPECT_FALSE(process_exists(old.pid)) << old.name;

  ASSERT_EQ(kelo_orv("--stop"), 0) << last_output << manager->process().output();
  EXPECT_NE(last_output.find("kelo_orv stopped successfully"), std::string::npos) << last_output;
  EXPECT_TRUE(product().empty());

  ASSERT_NO_FATAL_FAILURE(restart_manager());
  EXPECT_TRUE(product().empty());
  ASSERT_EQ(kelo_orv("--stop"), 0) << last_output;
  EXPECT_NE(last_output.find("kelo_orv is already stopped"), std::string::npos) << last_output;
}

}  // namespace
}  // namespace kelo_proc_dev::test_support
