/*
 * Swaps descriptor 2 itself for a temporary file and back, so output that bypasses stdio is caught
 * too.
 */
#include <kelo_testing/captured_stderr.hpp>

#include <unistd.h>

namespace kelo_testing {

CapturedStderr::CapturedStderr() : file_(std::tmpfile()), saved_(::dup(2)) {
  std::fflush(stderr);
  ::dup2(fileno(file_), 2);
}

CapturedStderr::~CapturedStderr() {
  restore();
  std::fclose(file_);
}

std::string CapturedStderr::text() {
  restore();
  std::string text;
  std::rewind(file_);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
    text.append(buffer, n);
  return text;
}

void CapturedStderr::restore() {
  if (saved_ < 0)
    return;
  // Text still buffered belongs to the capture, so it is flushed before descriptor 2 points back.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace kelo_testing
