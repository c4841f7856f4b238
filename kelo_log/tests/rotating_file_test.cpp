#include <kelo_log/rotating_file.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelo_log {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // The file and its moved-aside copies, newest first; "-" for a missing one.
  std::vector<std::string> chain() const {
    std::vector<std::string> texts;
    for (const fs::path& path : {log, fs::path(log.string() + ".1"), fs::path(log.string() + ".2"),
                                 fs::path(log.string() + ".3"), fs::path(log.string() + ".4")}) {
      texts.push_back(fs::exists(path) ? contents(path) : "-");
    }
    return texts;
  }

  kelo_testing::TempDir dir;
  fs::path log = dir.path() / "manager.log";
};

TEST_F(RotatingFileTest, AppendsToWhatIsThereAndCreatesOwnerOnly) {
  write_text(log, "earlier\n");
  auto file = RotatingFile::open(log, 100);
  ASSERT_TRUE(file) << file.error().message();
  const WriteResult result = file->write("line\n");
  EXPECT_FALSE(result.rotation);
  EXPECT_FALSE(result.write);
  EXPECT_EQ(contents(log), "earlier\nline\n");

  const fs::path fresh = dir.path() / "fresh.log";
  ASSERT_TRUE(RotatingFile::open(fresh, 100));
  struct stat made {};
  ASSERT_EQ(::stat(fresh.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600u);
}

// Lines of 10 bytes into files of at most 25: two lines per file, and never
// more than three old files, the oldest lines dropped.
TEST_F(RotatingFileTest, RotatesBeforeALineWouldPassTheLimitAndKeepsThree) {
  auto file = RotatingFile::open(log, 25);
  ASSERT_TRUE(file);
  const auto line = [](int n) { return "line " + std::to_string(n) + "...\n"; };
  for (int n = 1; n <= 10; ++n) {
    const WriteResult result = file->write(line(n));
    ASSERT_FALSE(result.rotation) << n;
    ASSERT_FALSE(result.write) << n;
  }
  EXPECT_EQ(chain(), (std::vector<std::string>{line(9) + line(10), line(7) + line(8),
                                               line(5) + line(6), line(3) + line(4), "-"}));
}

TEST_F(RotatingFileTest, ALineLongerThanTheLimitGetsAFileOfItsOwn) {
  auto file = RotatingFile::open(log, 8);
  ASSERT_TRUE(file);
  const std::string long_line = "a line of twenty b\n";
  EXPECT_FALSE(file->write(long_line).write);  // an empty file takes it whole
  EXPECT_FALSE(file->write("short\n").write);
  EXPECT_EQ(chain(), (std::vector<std::string>{"short\n", long_line, "-", "-", "-"}));
}

// Measured from the file, not counted: a file emptied by someone else is
// filled again before it rotates.
TEST_F(RotatingFileTest, TruncatedFromOutsideIsMeasuredAsItIs) {
  auto file = RotatingFile::open(log, 12);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->write("0123456789\n").write);
  fs::resize_file(log, 0);
  EXPECT_FALSE(file->write("abc\n").write);
  EXPECT_EQ(chain(), (std::vector<std::string>{"abc\n", "-", "-", "-", "-"}));
}

// Nothing is lost when a move fails (here a directory stands where the
// oldest copy goes): the line goes to the file as it is, and the error says
// why the file grows past its limit.
TEST_F(RotatingFileTest, AFailedRotationStillWritesTheLine) {
  write_text(log.string() + ".2", "older\n");
  fs::create_directories(log.string() + ".3/in the way");
  auto file = RotatingFile::open(log, 5);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->write("first\n").write);
  const WriteResult result = file->write("second\n");
  EXPECT_EQ(result.rotation, std::error_code(EISDIR, std::system_category()));
  EXPECT_FALSE(result.write);
  EXPECT_EQ(contents(log), "first\nsecond\n");
  EXPECT_EQ(contents(log.string() + ".2"), "older\n") << "the chain stops at the failed move";
}

TEST_F(RotatingFileTest, RotateSkipsMissingFilesOfTheChain) {
  write_text(log, "current\n");
  write_text(log.string() + ".2", "older\n");
  EXPECT_FALSE(rotate(log));
  EXPECT_EQ(chain(), (std::vector<std::string>{"-", "current\n", "-", "older\n", "-"}));
  EXPECT_FALSE(rotate(log)) << "nothing at the path is not an error";
}

TEST_F(RotatingFileTest, OpenNamesTheFailure) {
  const auto file = RotatingFile::open(dir.path() / "missing" / "manager.log", 100);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::error_code(ENOENT, std::system_category()));
}

}  // namespace
}  // namespace kelo_log
