// The durable file steps against a file system that fails at each step in
// turn: the atomic replacement leaves the old file or the new one and no
// temporary, its error names the file, the step and the system's text, and
// short writes still write everything.
#include "state_support.hpp"
#include <kelo_proc_dev/durable_file.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace kelo_proc_dev {
namespace {

using kelo_testing::read_file;
using test_support::atomic_steps;
using test_support::directory_entries;
using test_support::StepFileOps;

TEST(AtomicWrite, EachFailingStepLeavesTheOldFileOrTheNewOneAndNoTemporary) {
  const std::string old_text = "old state\n";
  const std::string new_text(100, 'n');
  for (const bool had_file : {true, false}) {
    const std::vector<std::string>& all_steps = atomic_steps;
    {
      kelo_testing::TempDir dir;
      StepFileOps ops;
      ops.max_write = new_text.size();
      ASSERT_TRUE(write_atomically(ops, dir.path() / "state.json", new_text));
      ASSERT_EQ(ops.steps, atomic_steps);
    }
    const auto rename_at = std::find(all_steps.begin(), all_steps.end(), "rename");
    ASSERT_NE(rename_at, all_steps.end());
    const auto renamed_after = static_cast<std::size_t>(rename_at - all_steps.begin()) + 1;
    for (std::size_t fail_at = 1; fail_at <= all_steps.size(); ++fail_at) {
      if (all_steps[fail_at - 1] == "close" && fail_at > renamed_after)
        continue;  // the directory's close: its failure is of no consequence
      SCOPED_TRACE(fmt::format("had a file: {}, failing step {} ({})", had_file, fail_at,
                               all_steps[fail_at - 1]));
      kelo_testing::TempDir dir;
      const auto path = dir.path() / "state.json";
      if (had_file)
        std::ofstream(path) << old_text;
      StepFileOps ops;
      ops.max_write = new_text.size();
      ops.fail_at = fail_at;
      const auto written = write_atomically(ops, path, new_text);
      ASSERT_FALSE(written);
      EXPECT_NE(written.error().find(path.string()), std::string::npos) << written.error();
      EXPECT_NE(written.error().find(" (os error "), std::string::npos) << written.error();
      if (fail_at <= renamed_after) {
        EXPECT_EQ(directory_entries(dir.path()),
                  had_file ? std::vector<std::string>{"state.json"} : std::vector<std::string>{});
        if (had_file) {
          EXPECT_EQ(read_file(path), old_text);
        }
      } else {
        // Renamed, the directory not flushed: the new state may or may not
        // survive a crash, so the call is told that it was not stored.
        EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"state.json"});
        EXPECT_EQ(read_file(path), new_text);
      }
    }
  }
}

TEST(AtomicWrite, ErrorNamesTheFileTheStepAndTheSystemsText) {
  kelo_testing::TempDir dir;
  const auto path = dir.path() / "state.json";
  StepFileOps ops;
  ops.fail_at = 2;  // the first write
  const auto written = write_atomically(ops, path, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            fmt::format("{}: write: No space left on device (os error 28)", path.string()));
}

TEST(AtomicWrite, ShortWritesStillWriteEverythingAndTheFileIsTheOwnersOnly) {
  kelo_testing::TempDir dir;
  const auto path = dir.path() / "state.json";
  std::string text;
  for (int i = 0; i < 1000; ++i)
    text += fmt::format("{} ", i);
  StepFileOps ops;
  ops.max_write = 3;
  ASSERT_TRUE(write_atomically(ops, path, text));
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(AtomicWrite, AWriteThatMakesNoProgressFailsInsteadOfSpinning) {
  kelo_testing::TempDir dir;
  StepFileOps ops;
  ops.max_write = 0;
  const auto written = write_atomically(ops, dir.path() / "state.json", "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error 5)"), std::string::npos) << written.error();
  EXPECT_TRUE(directory_entries(dir.path()).empty());
}

}  // namespace
}  // namespace kelo_proc_dev
