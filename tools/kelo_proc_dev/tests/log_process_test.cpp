// Action logs against scripts that write a known sequence of numbered
// lines: every line is counted across <action>.log and the files moved
// aside before it, none lost, none torn, none out of order, and exactly the
// oldest ones dropped.
#include "manager_support.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace kelo_proc_dev::test_support {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::size_t kept_files = 4;  // the log and .1, .2, .3

// Lines of lengths that vary, so that each file ends at another place in a
// line; numbered, so that a lost or repeated one shows.
std::string numbered_lines(int count, bool last_newline = true) {
  std::string text;
  for (int n = 1; n <= count; ++n)
    text += fmt::format("line {} {}\n", n, std::string(static_cast<std::size_t>(n * 37 % 61), 'x'));
  if (!last_newline)
    text.pop_back();
  return text;
}

// Every file the lines fill, oldest first, when each goes into the current
// file if it fits and begins a new one otherwise (0: one file for all).
std::vector<std::string> filled_files(const std::string& text, std::uint64_t limit) {
  std::vector<std::string> files{""};
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\n', start), text.size() - 1) + 1;
    const std::string_view line(text.data() + start, end - start);
    if (limit != 0 && !files.back().empty() && files.back().size() + line.size() > limit)
      files.emplace_back();
    files.back() += line;
    start = end;
  }
  return files;
}

// What is on disk, oldest first: .3, .2, .1, then the log itself.
std::vector<std::string> files_on_disk(const fs::path& log) {
  std::vector<std::string> files;
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    const fs::path path = log.string() + suffix;
    if (fs::exists(path))
      files.push_back(read_file(path));
  }
  return files;
}

struct Writer {
  const char* title;
  std::uint64_t limit;
  int lines;
  bool last_newline;
  // The script's body; LINES stands for the file of lines.
  const char* script;
  // Whether more files are filled than are kept.
  bool drops;
};

class LogTest : public ::testing::Test {
 protected:
  void start(RunningManager& manager, const std::string& script) {
    ASSERT_TRUE(manager.ready()) << manager.process().output();
    const auto path = write_script(dir.path() / "writer.sh", script);
    const auto set =
        rpc(manager.socket(), "action.set",
            fmt::format(R"({{"spec":{{"name":"writer","script":"{}"}}}})", path.string()));
    ASSERT_TRUE(set.as_object().contains("result")) << json::serialize(set);
    ASSERT_TRUE(
        rpc(manager.socket(), "service.set",
            R"({"config":{"context_name":"core","service":{"name":"svc","actions":["writer"]}}})")
            .as_object()
            .contains("result"));
    ASSERT_TRUE(rpc(manager.socket(), "service.restart", R"({"name":"svc"})")
                    .as_object()
                    .contains("result"));
  }

  TempDir dir;
};

class ActionLogs : public LogTest, public ::testing::WithParamInterface<Writer> {};

// The files are read as soon as the service reports "exited": the keeper
// has written everything before it reports an end, so nothing may still be
// on its way.
TEST_P(ActionLogs, EveryLineIsInTheKeptFilesWholeAndInOrder) {
  const Writer& w = GetParam();
  const std::string text = numbered_lines(w.lines, w.last_newline);
  const fs::path lines = dir.path() / "lines.txt";
  std::ofstream(lines) << text;
  const auto filled = filled_files(text, w.limit);
  // The case is what it says: files moved aside, some dropped or none.
  ASSERT_EQ(filled.size() > kept_files, w.drops) << filled.size();
  if (w.limit != 0) {
    ASSERT_GE(filled.size(), 2u);
  }

  RunningManager manager{dir.path(), {"--action-log-max-bytes", std::to_string(w.limit)}};
  std::string script = w.script;
  script.replace(script.find("LINES"), 5, lines.string());
  start(manager, script);
  ASSERT_TRUE(service_reaches(manager.socket(), "svc", "exited", 20s))
      << service_state(manager.socket(), "svc") << "\n"
      << manager.process().output();

  const fs::path log = manager.log_dir() / "writer.log";
  const std::vector<std::string> kept(
      filled.end() - static_cast<std::ptrdiff_t>(std::min(filled.size(), kept_files)),
      filled.end());
  const auto on_disk = files_on_disk(log);
  ASSERT_EQ(on_disk.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(on_disk[i], kept[i]) << "file " << i << " of " << kept.size() << ", oldest first";
  EXPECT_FALSE(fs::exists(log.string() + ".4"));
  // The first file and one begun after a rotation alike.
  for (const char* suffix : {"", ".1"}) {
    struct stat info {};
    if (::stat((log.string() + suffix).c_str(), &info) == 0) {
      EXPECT_EQ(info.st_mode & 07777, 0600u) << suffix;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActionLogs,
    ::testing::Values(
        // Each line in two writes a moment apart, odd ones to stdout and
        // even ones to stderr: the keeper reads the first half alone.
        Writer{"InHalfLinesOnStdoutAndStderr", 512, 40, true,
               "half() { printf '%s' \"${1%% *}\"; sleep 0.02; printf ' %s\\n' \"${1#* }\"; }\n"
               "n=0\nwhile IFS= read -r line; do\n  n=$((n + 1))\n"
               "  if [ $((n % 2)) -eq 1 ]; then half \"$line\"; else half \"$line\" >&2; fi\n"
               "done < LINES\n",
               false},
        // One write a line.
        Writer{"LineByLineBeyondTheKeptFiles", 2048, 600, true,
               "while IFS= read -r line; do printf '%s\\n' \"$line\" >&2; done < LINES\n", true},
        // cat writes far more than a pipe holds at once, so that reads end
        // in the middle of lines.
        Writer{"InLargeWritesThatCutLines", 300000, 25000, true, "exec cat LINES\n", false},
        Writer{"InLargeWritesBeyondTheKeptFiles", 100000, 25000, true, "exec cat LINES\n", true},
        // The main process is gone before its descendant writes a byte;
        // the last line has no newline and comes out at the end.
        Writer{"FromADescendantAfterTheMainProcessExited", 4096, 300, false,
               "(sleep 0.3; cat LINES) &\nexit 0\n", false},
        Writer{"NeverWithZero", 0, 25000, true, "exec cat LINES\n", false}),
    [](const auto& param_info) { return std::string(param_info.param.title); });

// A directory in the way of the oldest copy: the rotation fails, every
// line goes on into the log file, and the manager's log says so once.
TEST_F(LogTest, AFailedRotationKeepsEveryLineAndIsToldOnce) {
  const std::string text = numbered_lines(200);
  const fs::path lines = dir.path() / "lines.txt";
  std::ofstream(lines) << text;
  RunningManager manager{dir.path(), {"--action-log-max-bytes", "256"}};
  ASSERT_TRUE(manager.ready());
  const fs::path log = manager.log_dir() / "writer.log";
  std::ofstream(log.string() + ".2") << "older\n";
  fs::create_directories(log.string() + ".3/in the way");
  start(manager,
        "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < " + lines.string() + "\n");
  ASSERT_TRUE(service_reaches(manager.socket(), "svc", "exited", 20s));
  EXPECT_EQ(read_file(log), text);
  EXPECT_EQ(read_file(log.string() + ".2"), "older\n");
  EXPECT_FALSE(fs::exists(log.string() + ".1"));
  const std::string output = manager.process().output();
  const std::string told = fmt::format(
      "cannot move its log file {} aside, so it grows past 256 bytes: Is a directory (os error 21)",
      log.string());
  const auto first = output.find(told);
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find("cannot move its log file", first + 1), std::string::npos) << output;
}

}  // namespace
}  // namespace kelo_proc_dev::test_support
