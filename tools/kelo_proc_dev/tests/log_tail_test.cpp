// What --logs shows of an action's log files: the last lines, a line made
// fit for a terminal, and a file followed across its rotations.
#include <kelo_proc_dev/log_tail.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelo_proc_dev {
namespace {

TEST(LogTail, LastLines) {
  struct Case {
    const char* text;
    std::size_t count;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", 3, {}},
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\nb\nc\n", 5, {"a", "b", "c"}},
      {"a\nb\nhalf", 2, {"b", "half"}},
      {"\n\n", 5, {"", ""}},
      {"a\n", 0, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(last_lines(c.text, c.count), c.lines) << c.text;
}

TEST(LogTail, ALineShowsItsColourOnlyWhereAskedAndNoOtherControl) {
  struct Case {
    const char* line;
    bool colour;
    const char* shown;
  };
  const Case cases[] = {
      {"\x1b[32mINFO\x1b[0m ready", true, "\x1b[32mINFO\x1b[0m ready"},
      {"\x1b[32mINFO\x1b[0m ready", false, "INFO ready"},
      {"\x1b[1;31mred", false, "red"},
      // Not a colour: a screen cleared, a title set, a cursor moved.
      {"\x1b[2Jgone", true, "\\u001b[2Jgone"},
      {"\x1b]0;title\x07", true, "\\u001b]0;title\\u0007"},
      {"cut \x1b[", true, "cut \\u001b["},
      {"tab\there\r", false, "tab\\there\\r"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown_line(c.line, c.colour), c.shown) << c.line;
}

// The file as the keeper writes it: appended, moved aside to .1 with a new
// one begun, and (by hand) cut short.
TEST(LogTail, FollowsAFileAcrossItsRotationAndATruncation) {
  kelo_testing::TempDir dir;
  const auto path = dir.path() / "a.log";
  const auto append = [](const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app) << text;
  };
  FollowedLog log(path);
  EXPECT_TRUE(log.tail(5).empty());  // not written yet
  EXPECT_TRUE(log.read_new().empty());

  append(path, "1\n2\n3");
  EXPECT_EQ(log.read_new(), (std::vector<std::string>{"1", "2"}));  // "3" waits for its newline
  append(path, "\n4\n5\n");
  EXPECT_EQ(log.read_new(), (std::vector<std::string>{"3", "4", "5"}));

  // Written just before the move, then into the new file.
  append(path, "6\n");
  std::filesystem::rename(path, path.string() + ".1");
  append(path.string() + ".1", "7\n");
  append(path, "8\n");
  EXPECT_EQ(log.read_new(), (std::vector<std::string>{"6", "7", "8"}));

  // Cut short, and seen so before it grows again.
  std::filesystem::resize_file(path, 0);
  EXPECT_TRUE(log.read_new().empty());
  append(path, "9\n");
  EXPECT_EQ(log.read_new(), (std::vector<std::string>{"9"}));

  // The last lines take from the file moved aside what the new one lacks,
  // and reading goes on after them; a line still being written is kept
  // for the end.
  FollowedLog fresh(path);
  EXPECT_EQ(fresh.tail(3), (std::vector<std::string>{"6", "7", "9"}));
  append(path, "10\n11");
  EXPECT_EQ(fresh.read_new(), (std::vector<std::string>{"10"}));
  FollowedLog last(path);
  EXPECT_EQ(last.tail(1), (std::vector<std::string>{"10"}));
  EXPECT_EQ(last.take_partial(), "11");
}

}  // namespace
}  // namespace kelo_proc_dev
