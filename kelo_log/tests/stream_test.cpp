/*
 * Checks write_whole on real streams: its order relative to text that stdio still buffers, and the
 * error it hands back when the descriptor refuses the write.
 */
#include <kelo_log/stream.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace kelo_log {
namespace {

// A stream on a temporary file, read back after the writes.
class StreamFile : public ::testing::Test {
 protected:
  // Flushes first so that buffered text is in the file, then reads with pread, which leaves the
  // file position alone. At most 4096 bytes come back.
  std::string contents() {
    std::fflush(file_.get());
    std::string text(4096, '\0');
    text.resize(
        static_cast<std::size_t>(::pread(::fileno(file_.get()), text.data(), text.size(), 0)));
    return text;
  }

  std::unique_ptr<std::FILE, decltype(&std::fclose)> file_{std::tmpfile(), &std::fclose};
};

TEST_F(StreamFile, WhatStdioHoldsIsWrittenFirst) {
  ASSERT_NE(file_, nullptr);
  std::fputs("buffered ", file_.get());
  EXPECT_FALSE(write_whole(file_.get(), "whole line\n"));
  std::fputs("after\n", file_.get());
  EXPECT_EQ(contents(), "buffered whole line\nafter\n");
}

TEST(Stream, AFailedWriteIsReturned) {
  // The stream is open for reading only, so write(2) fails with EBADF.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> read_only{std::fopen("/dev/null", "r"),
                                                               &std::fclose};
  ASSERT_NE(read_only, nullptr);
  EXPECT_EQ(write_whole(read_only.get(), "line\n"), std::error_code(EBADF, std::system_category()));
}

}  // namespace
}  // namespace kelo_log
