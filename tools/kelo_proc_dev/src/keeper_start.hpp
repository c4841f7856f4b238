// How a keeper begins: what the manager handed it (its arguments and its
// descriptors) read and checked, and the action's main process started in
// a session of its own, bound to the keeper's life. keeper.cpp uses it.
#pragma once

#include <kelo_proc_dev/keeper_protocol.hpp>

#include <boost/system/result.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kelo_proc_dev {

struct KeeperArguments {
  int stop_signal = 0;
  std::chrono::milliseconds stop_limit{0};
  // 0 is "never": no size is ever passed.
  std::uintmax_t log_limit = 0;
  std::string log_name;
  const char* script = nullptr;
};

// The keeper's arguments when the manager started it: as many as it
// passes, each in its range, with the channel, the log file and the log
// directory open where keeper.hpp places them. Nothing otherwise.
[[nodiscard]] std::optional<KeeperArguments> keeper_arguments(int argc, char** argv);

// Starts the script as the action's main process, writing into `output`:
// its pid once it runs the script, or the report of why it never did.
[[nodiscard]] boost::system::result<pid_t, KeeperReport> start_leader(const char* script,
                                                                      int output);

}  // namespace kelo_proc_dev
