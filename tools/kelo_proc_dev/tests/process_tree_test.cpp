// Which processes belong to an action's tree, decided from process tables
// written by the test, and the duration rule of the command line.
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/process_tree.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace kelo_proc_dev {
namespace {

std::vector<pid_t> pids(const std::vector<ProcessEntry>& entries) {
  std::vector<pid_t> result;
  for (const auto& entry : entries)
    result.push_back(entry.pid);
  std::sort(result.begin(), result.end());
  return result;
}

TEST(TreeMembers, FollowsGroupSessionAndParentsButNotStrangers) {
  constexpr pid_t manager = 10;
  constexpr pid_t leader = 100;
  struct Case {
    const char* what;
    std::vector<ProcessEntry> table;
    std::vector<ProcessEntry> known;
    std::vector<pid_t> members;
  };
  const Case cases[] = {
      {"the leader alone", {{leader, manager, leader, leader, 5}}, {}, {leader}},
      {"a child in the group, then orphaned to the manager",
       {{101, manager, leader, leader, 6}},
       {},
       {101}},
      {"a child that moved to a group of its own stays in the session",
       {{leader, manager, leader, leader, 5}, {102, leader, 102, leader, 6}},
       {},
       {leader, 102}},
      {"a grandchild in a session of its own, found by its parent",
       {{leader, manager, leader, leader, 5}, {103, leader, 103, 103, 6}, {104, 103, 103, 103, 7}},
       {},
       {leader, 103, 104}},
      {"orphaned after it left the session: known from the last look",
       {{103, manager, 103, 103, 6}},
       {{103, leader, 103, 103, 6}},
       {103}},
      {"a pid seen before but taken by another process since",
       {{103, manager, 103, 103, 99}},
       {{103, leader, 103, 103, 6}},
       {}},
      {"the manager and strangers are never members",
       {{manager, 1, manager, manager, 1}, {200, 1, 200, 200, 3}, {201, manager, 201, 201, 4}},
       {},
       {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pids(tree_members(c.table, leader, c.known)), c.members) << c.what;
}

TEST(TreeMembers, ReadsThisProcessFromProc) {
  const auto self = read_process(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->group, ::getpgrp());
  EXPECT_EQ(self->session, ::getsid(0));
  const auto table = read_process_table();
  EXPECT_NE(std::find(table.begin(), table.end(), *self), table.end());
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
