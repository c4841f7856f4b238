// Standard error caught in a file for a while, so that a test can hold what
// a library wrote there (the connection driver's one line) against what it
// expects.
#pragma once

#include <cstdio>
#include <string>

namespace kelo_testing {

// Redirects descriptor 2 into a temporary file from construction until
// text() or destruction, whichever comes first.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Ends the capture and returns everything written to standard error during it.
  [[nodiscard]] std::string text();

 private:
  void restore();

  std::FILE* file_;
  int saved_;
};

}  // namespace kelo_testing
