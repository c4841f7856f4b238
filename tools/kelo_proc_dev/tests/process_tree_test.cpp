// Which processes belong to an action's tree, decided from process tables
// written by the test and from the test's own child, and the duration rule
// of the command line.
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/process_tree.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace kelo_proc_dev {
namespace {

// Ancestry alone decides: a stranger holding the leader's old pid as its
// group or session id is never taken, and a process whose parent is not in
// the tree is not either.
TEST(Descendants, FollowParentsOnlyEachAfterItsParent) {
  constexpr pid_t keeper = 10;
  struct Case {
    const char* what;
    std::vector<ProcessEntry> table;
    std::vector<pid_t> members;  // in the order given
  };
  const Case cases[] = {
      {"none", {{keeper, 1, 5}, {200, 1, 6}}, {}},
      {"a child and a grandchild that left the session, listed before their parents",
       {{104, 103, 7}, {103, 100, 6}, {100, keeper, 5}},
       {100, 103, 104}},
      {"an orphan handed to the keeper", {{101, keeper, 6}}, {101}},
      {"strangers, the keeper's own parent among them",
       {{keeper, 1, 5}, {100, 1, 6}, {300, 100, 7}, {101, keeper, 8}},
       {101}},
      {"a table with a loop, read while pids were reused",
       {{100, keeper, 5}, {101, 100, 6}, {100, 101, 7}},
       {100, 101}},
  };
  for (const auto& c : cases) {
    std::vector<pid_t> found;
    for (const auto& entry : descendants(c.table, keeper))
      found.push_back(entry.pid);
    EXPECT_EQ(found, c.members) << c.what;
  }
}

TEST(Descendants, ReadsThisProcessAndItsChildrenFromProc) {
  const auto self = read_process(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->parent, ::getppid());
  const auto table = read_process_table();
  EXPECT_NE(std::find(table.begin(), table.end(), *self), table.end());

  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const auto children = own_children();
  EXPECT_NE(std::find(children.begin(), children.end(), child), children.end());
  EXPECT_EQ(signal_descendants(SIGKILL), 1u);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Reaped: nothing of ours is left to signal.
  EXPECT_EQ(signal_descendants(SIGKILL), 0u);
}

TEST(DurationOption, TakesWholeMillisecondsUpToTheMaximum) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"1", 1},
      {"30000", 30000},
      {"86400000", max_duration_ms},
      {"86400001", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"9223372036855", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {" 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_duration_ms(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kelo_proc_dev
