// The process's standard streams, made safe to use before anything else
// runs, and standard output as the entry and the commands write to it: a
// write that fails is a failure of the run, as for any command-line tool.
// Writing itself is kelo_log::write_whole's.
#pragma once

#include <kelo_proc_sdk/error.hpp>

#include <optional>
#include <string_view>
#include <system_error>

namespace kelo_orv {

// Ignores SIGPIPE, so that writing to a closed pipe fails instead of ending
// the process, and opens any of the descriptors 0, 1 and 2 that is closed on
// /dev/null, so that no file the program opens later can take their place.
void prepare_standard_streams();

// "cannot write to standard output: {the system's text}".
[[nodiscard]] kelo_proc_sdk::Error stdout_write_failed(const std::error_code& ec);

// Standard output for one run: each line is written whole, and the first
// write that fails is kept, so that the run ends with it once it has done
// what it was doing. Not shared between threads.
class StandardOutput {
 public:
  void write(std::string_view text);

  // The failure of the first write that failed, if one did.
  [[nodiscard]] std::optional<kelo_proc_sdk::Error> failure() const;

 private:
  std::error_code first_failure_;
};

}  // namespace kelo_orv
