#include "exit_status.hpp"

#include "standard_streams.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelo_orv {

ExitStatus exit_status(const ParseExit& exit) {
  switch (exit.kind) {
    case ParseExit::Kind::help:
    case ParseExit::Kind::version:
      return ExitStatus::success;
    case ParseExit::Kind::usage_error:
      return ExitStatus::usage;
  }
  return ExitStatus::usage;
}

ExitStatus exit_status(const kelo_proc_sdk::Result<>& result) {
  return result ? ExitStatus::success : ExitStatus::failure;
}

void stop_process(std::string_view message) {
  std::fflush(stdout);
  std::string line(message);
  line += '\n';
  (void)write_stderr(line);
  std::_Exit(static_cast<int>(ExitStatus::failure));
}

}  // namespace kelo_orv
