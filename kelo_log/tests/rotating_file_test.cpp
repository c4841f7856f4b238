#include <kelo_log/rotating_file.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelo_log {
namespace {

namespace fs = std::filesystem;

using kelo_testing::read_file;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // The file and its moved-aside copies, newest first; "-" for a missing one.
  std::vector<std::string> chain() const { return chain_of(log); }
  static std::vector<std::string> chain_of(const fs::path& base) {
    std::vector<std::string> texts;
    for (const fs::path& path :
         {base, fs::path(base.string() + ".1"), fs::path(base.string() + ".2"),
          fs::path(base.string() + ".3"), fs::path(base.string() + ".4")}) {
      texts.push_back(fs::exists(path) ? read_file(path) : "-");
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
  EXPECT_EQ(read_file(log), "earlier\nline\n");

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
  EXPECT_EQ(read_file(log), "first\nsecond\n");
  EXPECT_EQ(read_file(log.string() + ".2"), "older\n") << "the chain stops at the failed move";
}

TEST_F(RotatingFileTest, RotateSkipsMissingFilesOfTheChain) {
  write_text(log, "current\n");
  write_text(log.string() + ".2", "older\n");
  EXPECT_FALSE(rotate(AT_FDCWD, log.string()));
  EXPECT_EQ(chain(), (std::vector<std::string>{"-", "current\n", "-", "older\n", "-"}));
  EXPECT_FALSE(rotate(AT_FDCWD, log.string())) << "nothing at the path is not an error";
}

TEST_F(RotatingFileTest, OpenNamesTheFailure) {
  const auto file = RotatingFile::open(dir.path() / "missing" / "manager.log", 100);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::error_code(ENOENT, std::system_category()));
}

// Several lines in one write, into files of at most 12 bytes: the cut falls
// after the last line that fits, never inside a line.
struct CutCase {
  const char* title;
  std::string before;  // what the file holds already
  std::vector<std::string> writes;
  std::vector<std::string> chain;  // newest first, as chain() reads it
};

class RotatingFileCuts : public RotatingFileTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(RotatingFileCuts, NoLineIsSplitBetweenFiles) {
  const CutCase& c = GetParam();
  if (!c.before.empty())
    write_text(log, c.before);
  auto file = RotatingFile::open(log, 12);
  ASSERT_TRUE(file);
  for (const auto& text : c.writes) {
    const WriteResult result = file->write(text);
    ASSERT_FALSE(result.rotation) << text;
    ASSERT_FALSE(result.write) << text;
  }
  EXPECT_EQ(chain(), c.chain);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotatingFileCuts,
    ::testing::Values(CutCase{"AllThatFitsStays",
                              "",
                              {"aaa\nbb\ncc\n", "d\n"},
                              {"aaa\nbb\ncc\nd\n", "-", "-", "-", "-"}},
                      CutCase{"ExactlyFullStaysThenTheNextRotates",
                              "",
                              {"aaaaa\nbbbbb\n", "c\n"},
                              {"c\n", "aaaaa\nbbbbb\n", "-", "-", "-"}},
                      CutCase{"ExactlyFullWithoutItsNewlineStays",
                              "",
                              {"aaaaa\nbbbbbb"},
                              {"aaaaa\nbbbbbb", "-", "-", "-", "-"}},
                      CutCase{"OneByteOverTheLimitCutsBeforeTheLastLine",
                              "",
                              {"aaaaa\nbbbbbbb"},
                              {"bbbbbbb", "aaaaa\n", "-", "-", "-"}},
                      CutCase{"AFileAlreadyFullTakesNothingMore",
                              "01234567890\n",
                              {"b\nc\n"},
                              {"b\nc\n", "01234567890\n", "-", "-", "-"}},
                      CutCase{"CutAfterTheLastLineThatFits",
                              "",
                              {"aaa\nbbb\nccc\nddd\neee\n"},
                              {"ddd\neee\n", "aaa\nbbb\nccc\n", "-", "-", "-"}},
                      CutCase{"AFullerFileTakesFewer",
                              "012345678\n",
                              {"a\nbb\n"},
                              {"bb\n", "012345678\na\n", "-", "-", "-"}},
                      CutCase{"NothingFitsTheRestRotatesFirst",
                              "0123456789\n",
                              {"bb\ncc\n"},
                              {"bb\ncc\n", "0123456789\n", "-", "-", "-"}},
                      CutCase{"ALongLineInTheMiddleGetsAFileOfItsOwn",
                              "",
                              {"aa\n0123456789abcdef\nbb\n"},
                              {"bb\n", "0123456789abcdef\n", "aa\n", "-", "-"}},
                      CutCase{"ATextWithoutItsNewlineCountsAsALine",
                              "",
                              {"aaaaaaaaa\nbbb", "\ncc\n"},
                              {"bbb\ncc\n", "aaaaaaaaa\n", "-", "-", "-"}},
                      CutCase{
                          "OneWriteAcrossFourFilesKeepsThree",
                          "",
                          {"1111111111\n2222222222\n3333333333\n4444444444\n5555555555\n"},
                          {"5555555555\n", "4444444444\n", "3333333333\n", "2222222222\n", "-"}}),
    [](const auto& param_info) { return std::string(param_info.param.title); });

// Inside a directory held by its descriptor: the chain moves there even
// after the directory itself was renamed, and each new file comes from the
// caller's opener, whose refusal keeps the text in the moved file.
TEST_F(RotatingFileTest, AdoptedFileRotatesInsideItsDirectory) {
  const fs::path first = dir.path() / "first";
  fs::create_directories(first);
  const int directory = ::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const int fd = ::openat(directory, "action.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<std::string> opened;
  bool refuse = false;
  {
    auto file = RotatingFile::adopt(
        fd, directory, "action.log", 6,
        [&](int in, const std::string& name) -> boost::system::result<int, std::error_code> {
          opened.push_back(name);
          if (refuse)
            return std::error_code(ELOOP, std::system_category());
          return ::openat(in, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        });
    const fs::path moved = dir.path() / "moved";
    fs::rename(first, moved);
    EXPECT_FALSE(file.write("one\n").write);
    const WriteResult second = file.write("two\n");
    EXPECT_FALSE(second.rotation);
    EXPECT_FALSE(second.write);
    EXPECT_EQ(chain_of(moved / "action.log"),
              (std::vector<std::string>{"two\n", "one\n", "-", "-", "-"}));
    refuse = true;
    const WriteResult third = file.write("three\n");
    EXPECT_EQ(third.rotation, std::error_code(ELOOP, std::system_category()));
    EXPECT_FALSE(third.write);
    EXPECT_EQ(chain_of(moved / "action.log"),
              (std::vector<std::string>{"-", "two\nthree\n", "one\n", "-", "-"}))
        << "moved, not reopened: the text follows the file it was writing";
    // Refused again and again, the moved file is not moved on down the chain
    // (past .3 it would be dropped with the text in it); once a new file can
    // be opened, the text goes there.
    for (const char* line : {"four\n", "five\n", "six\n", "seven\n"})
      EXPECT_FALSE(file.write(line).write) << line;
    EXPECT_EQ(
        chain_of(moved / "action.log"),
        (std::vector<std::string>{"-", "two\nthree\nfour\nfive\nsix\nseven\n", "one\n", "-", "-"}));
    refuse = false;
    const WriteResult last = file.write("eight\n");
    EXPECT_FALSE(last.rotation);
    EXPECT_EQ(chain_of(moved / "action.log"),
              (std::vector<std::string>{"eight\n", "two\nthree\nfour\nfive\nsix\nseven\n", "one\n",
                                        "-", "-"}));
    EXPECT_EQ(opened.size(), 7u);
    EXPECT_FALSE(fs::exists(first));
  }
  ::close(directory);
}

}  // namespace
}  // namespace kelo_log
