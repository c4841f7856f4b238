// The rules for the files the manager trusts, held against the moment of
// the open: a link swapped in between the look and the open, a file at
// exactly its size limit, and the manager's own log file, which is opened
// again after every rotation.
#include <kelo_proc_dev/log.hpp>
#include <kelo_proc_dev/trusted_files.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace kelo_proc_dev {
namespace {

namespace fs = std::filesystem;
using kelo_testing::read_file;

constexpr OwnFile appended{O_WRONLY | O_APPEND | O_CREAT, std::nullopt};

UniqueFd open_directory(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Puts, again and again, a link to `target` and then a regular file of its
// own at `place`, each by a rename, so that every look at the place finds
// one or the other and an open right after a look may find the other one.
class Swapper {
 public:
  Swapper(fs::path place, fs::path target)
      : place_(std::move(place)), target_(std::move(target)), thread_([this] { run(); }) {}
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    const std::string link = place_.string() + ".link";
    const std::string plain = place_.string() + ".plain";
    while (!stop_) {
      (void)::symlink(target_.c_str(), link.c_str());
      (void)::rename(link.c_str(), place_.c_str());
      const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0)
        ::close(fd);
      (void)::rename(plain.c_str(), place_.c_str());
    }
  }

  fs::path place_;
  fs::path target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool same_file(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The look before the open refuses a link it sees; a link that comes in
// after the look is refused by the open itself, or the victim's file is
// opened in its place.
TEST(OwnFile, ALinkSwappedInAfterTheLookIsNeverFollowed) {
  kelo_testing::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "victim's own";
  fs::create_directory(dir.path() / "trusted");
  const UniqueFd directory = open_directory(dir.path() / "trusted");
  ASSERT_TRUE(directory);
  int opened = 0;
  {
    const Swapper swapper(dir.path() / "trusted" / "own.log", victim);
    for (int round = 0; round < 20000; ++round) {
      auto file = open_own_file(directory.get(), "own.log", appended);
      if (!file)
        continue;
      ++opened;
      ASSERT_FALSE(same_file(file->get(), victim)) << "followed a link, round " << round;
    }
  }
  EXPECT_GT(opened, 0) << "the regular file was never there to open";
  EXPECT_EQ(read_file(victim), "victim's own");
}

TEST(OwnFile, AFileOfExactlyTheLimitIsTakenAndOneByteMoreIsNot) {
  kelo_testing::TempDir dir;
  const UniqueFd directory = open_directory(dir.path());
  struct Case {
    std::uintmax_t size;
    bool taken;
  };
  for (const Case c : {Case{0, true}, Case{8, true}, Case{9, false}}) {
    const fs::path path = dir.path() / "state";
    { std::ofstream(path) << std::string(c.size, 'x'); }
    const auto file = open_own_file(directory.get(), "state", {O_RDONLY, 8});
    EXPECT_EQ(static_cast<bool>(file), c.taken) << c.size << " bytes";
    if (!file) {
      EXPECT_EQ(file.error().reason, "holds 9 bytes, more than the 8 allowed");
      EXPECT_EQ(file.error().code, std::error_code(EFBIG, std::system_category()));
    }
  }
}

// The manager's log file at its start: its directory and the file are held
// to the rules of the manager's other files.
TEST(LogFile, IsRefusedWhereTheManagersFilesWouldBe) {
  kelo_testing::TempDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path own = dir.path() / "own";
  fs::create_directory(own);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  std::ofstream(dir.path() / "victim") << "victim's own";
  fs::create_symlink(dir.path() / "victim", own / "linked.log");
  ASSERT_EQ(::mkfifo((own / "fifo.log").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string refusal;
  };
  const Case cases[] = {
      {shared / "manager.log", "refusing the log file's directory " + shared.string() +
                                   ": its mode 1777 lets group or others write to it"},
      {own / "linked.log", "cannot use the log file " + (own / "linked.log").string() +
                               ": it is a symbolic link, which kelo_proc_dev never follows"},
      {own / "fifo.log", "cannot use the log file " + (own / "fifo.log").string() +
                             ": it is a FIFO, not a regular file"},
      {own / "..",
       "cannot use the log file " + (own / "..").string() + ": it names a directory, not a file"},
  };
  for (const auto& c : cases) {
    const auto file = open_log_file(c.path, 100);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error().substr(0, c.refusal.size()), c.refusal) << file.error();
  }
  EXPECT_EQ(read_file(dir.path() / "victim"), "victim's own");

  const auto made = open_log_file(own / "made" / "manager.log", 100);
  ASSERT_TRUE(made) << made.error();
  struct stat info {};
  ASSERT_EQ(::stat((own / "made" / "manager.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Every rotation opens a new file at the name: a link that appears there
// at any moment is never followed, and every line stays in the chain of
// the directory that was checked at the start, even once that directory
// has been renamed.
TEST(LogFile, EachFileBegunAfterARotationIsHeldToTheSameRules) {
  kelo_testing::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "victim's own";
  const fs::path logs = dir.path() / "logs";
  fs::create_directory(logs);
  ASSERT_EQ(::chmod(logs.c_str(), 0700), 0);
  auto file = open_log_file(logs / "manager.log", 16);
  ASSERT_TRUE(file) << file.error();
  {
    const Swapper swapper(logs / "manager.log", victim);
    for (int round = 0; round < 2000; ++round)
      (void)file->write("a line of 16 b\n\n");
  }
  EXPECT_EQ(read_file(victim), "victim's own");

  const fs::path moved = dir.path() / "moved";
  fs::rename(logs, moved);
  fs::create_directory(logs);
  for (int round = 0; round < 3; ++round) {
    const auto written = file->write("after the move\n");
    EXPECT_FALSE(written.rotation) << written.rotation.message();
    EXPECT_FALSE(written.write) << written.write.message();
  }
  EXPECT_EQ(read_file(moved / "manager.log"), "after the move\n");
  EXPECT_EQ(read_file(moved / "manager.log.1"), "after the move\n");
  EXPECT_TRUE(fs::is_empty(logs));
}

}  // namespace
}  // namespace kelo_proc_dev
