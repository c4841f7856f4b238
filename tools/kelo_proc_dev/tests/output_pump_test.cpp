// The pump between an action's pipe and its rotating log file: what it
// holds back, what it writes as it is, and what it does when the file
// refuses the bytes.
#include <kelo_proc_dev/output_pump.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelo_proc_dev {
namespace {

namespace fs = std::filesystem;

using kelo_testing::read_file;

// The log and its moved-aside copies, newest first; "-" for a missing one.
std::vector<std::string> chain(const fs::path& log) {
  std::vector<std::string> texts;
  for (const char* suffix : {"", ".1", ".2", ".3"}) {
    const fs::path path = log.string() + suffix;
    texts.push_back(fs::exists(path) ? read_file(path) : "-");
  }
  return texts;
}

// One step: bytes as the action wrote them, or (empty) the flush that an
// idle pipe or the action's end brings.
struct PumpCase {
  const char* title;
  std::uint64_t max_bytes;
  std::vector<std::string> steps;
  std::vector<std::string> chain;
};

class OutputPumpCases : public ::testing::TestWithParam<PumpCase> {};

TEST_P(OutputPumpCases, WritesWholeLinesAndHoldsTheRest) {
  const PumpCase& c = GetParam();
  kelo_testing::TempDir dir;
  const fs::path log = dir.path() / "action.log";
  auto file = kelo_log::RotatingFile::open(log, c.max_bytes);
  ASSERT_TRUE(file);
  OutputPump pump(std::move(*file), c.max_bytes);
  for (const auto& step : c.steps) {
    const auto result = step.empty() ? pump.flush() : pump.take(step);
    ASSERT_FALSE(result.rotation) << step;
    ASSERT_FALSE(result.write) << step;
  }
  EXPECT_EQ(chain(log), c.chain);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputPumpCases,
                         ::testing::Values(
                             // Written at once, "bb" would share the first file with "aaaaaa"
                             // and its end would begin the second.
                             PumpCase{"ALineSplitBetweenTwoWritesStaysWhole",
                                      10,
                                      {"aaaaaa\nbb", "bb\n"},
                                      {"bbbb\n", "aaaaaa\n", "-", "-"}},
                             PumpCase{"AnUnfinishedLineWaitsForItsNewline",
                                      100,
                                      {"first\nsec", "ond"},
                                      {"first\n", "-", "-", "-"}},
                             PumpCase{"AFlushWritesWhatIsHeldAndTheLineGoesOnAfterIt",
                                      100,
                                      {"prompt: ", "", "answer\n"},
                                      {"prompt: answer\n", "-", "-", "-"}},
                             // Held up to the file's limit only: then written as it is, in a
                             // file of its own, and what follows goes to the next.
                             PumpCase{"AnUnfinishedLineLongerThanTheLimitIsWrittenAsItIs",
                                      8,
                                      {"ab\n", "0123456789", "xy\n"},
                                      {"xy\n", "0123456789", "ab\n", "-"}},
                             PumpCase{"AnUnfinishedLineOfExactlyTheLimitIsWrittenAsItIs",
                                      8,
                                      {"ab\n", "01234567", "xy\n"},
                                      {"xy\n", "01234567", "ab\n", "-"}},
                             PumpCase{"AnUnfinishedLineOneByteShortOfTheLimitWaits",
                                      8,
                                      {"ab\n", "0123456", "xy\n"},
                                      {"0123456xy\n", "ab\n", "-", "-"}},
                             PumpCase{"ManyLinesInOneReadAreCutAtTheLastThatFits",
                                      12,
                                      {"one\ntwo\nthree\nfour\nfive\nsi", "x\n"},
                                      {"five\nsix\n", "three\nfour\n", "one\ntwo\n", "-"}}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.title);
                         });

// More than the pump's buffer in one piece, every line ending in another
// read than it began: nothing lost, nothing reordered.
TEST(OutputPump, TakesMoreThanItsBufferInOrder) {
  kelo_testing::TempDir dir;
  const fs::path log = dir.path() / "action.log";
  auto file = kelo_log::RotatingFile::open(log, std::uint64_t{1} << 30);
  ASSERT_TRUE(file);
  OutputPump pump(std::move(*file), std::uint64_t{1} << 30);
  std::string text;
  for (int n = 0; text.size() < 3 * (max_held_line_bytes + output_read_bytes); ++n)
    text += "line " + std::to_string(n) + "\n";
  EXPECT_FALSE(pump.take(text).write);
  EXPECT_FALSE(pump.holding());
  EXPECT_EQ(read_file(log), text);
}

// A file that refuses every write (a full disk): the error comes back, and
// the bytes leave the pump all the same, so that the action is not held up.
TEST(OutputPump, AFailedWriteIsToldAndDropsTheBytes) {
  kelo_testing::TempDir dir;
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  {
    OutputPump pump(
        kelo_log::RotatingFile::adopt(full, directory, "action.log", 100,
                                      [](int, const std::string&) {
                                        return boost::system::result<int, std::error_code>(
                                            std::error_code(EIO, std::system_category()));
                                      }),
        100);
    EXPECT_EQ(pump.take("lost\nheld").write, std::error_code(ENOSPC, std::system_category()));
    EXPECT_TRUE(pump.holding());
    EXPECT_EQ(pump.flush().write, std::error_code(ENOSPC, std::system_category()));
    EXPECT_FALSE(pump.holding());
  }
  ::close(directory);
}

}  // namespace
}  // namespace kelo_proc_dev
