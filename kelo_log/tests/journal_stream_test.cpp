/*
 * Checks is_journal_stream against real temporary files. The matching id is built from fstat on
 * one of them, and a table then varies the text and the descriptor; a single row may match.
 */
#include <kelo_log/journal_stream.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace kelo_log {
namespace {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

TEST(JournalStream, OnlyTheNamedFileMatches) {
  // Both files stay open throughout, so they cannot share the same device and inode pair.
  const File stream{std::tmpfile(), &std::fclose};
  const File other{std::tmpfile(), &std::fclose};
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(other, nullptr);
  struct stat file {};
  ASSERT_EQ(::fstat(::fileno(stream.get()), &file), 0);
  const std::string id = fmt::format("{}:{}", file.st_dev, file.st_ino);

  struct Case {
    std::optional<std::string> journal_stream;
    int fd;
    bool expected;
  };
  // The "x" and ":1" endings show that parsing must reach the end of the text, and the row of
  // nines overflows a 64-bit integer. The inode + 1 row is well formed and fails only in the
  // comparison.
  const Case cases[] = {
      {id, ::fileno(stream.get()), true},
      {id, ::fileno(other.get()), false},  // redirected away from the journal
      {std::nullopt, ::fileno(stream.get()), false},
      {"", ::fileno(stream.get()), false},
      {id + "x", ::fileno(stream.get()), false},
      {id + ":1", ::fileno(stream.get()), false},
      {" " + id, ::fileno(stream.get()), false},
      {fmt::format("{}:", file.st_dev), ::fileno(stream.get()), false},
      {fmt::format(":{}", file.st_ino), ::fileno(stream.get()), false},
      {fmt::format("{}:{}", file.st_dev, file.st_ino + 1), ::fileno(stream.get()), false},
      {fmt::format("-{}:{}", file.st_dev, file.st_ino), ::fileno(stream.get()), false},
      {"99999999999999999999999:1", ::fileno(stream.get()), false},
      {id, -1, false},  // a closed descriptor
  };
  for (const Case& c : cases) {
    // The placeholder tells an unset value from an empty one in a failure message.
    EXPECT_EQ(is_journal_stream(c.journal_stream, c.fd), c.expected)
        << c.journal_stream.value_or("(unset)") << " on fd " << c.fd;
  }
}

}  // namespace
}  // namespace kelo_log
