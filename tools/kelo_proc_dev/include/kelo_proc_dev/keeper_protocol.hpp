// How the manager and a keeper begin and speak to each other: the flag and
// the descriptors a keeper starts with, the signal state each process they
// exec begins in, the keeper's reports and the manager's orders.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelo_proc_dev {

// argv[1] of a keeper: kelo_proc_dev --keeper <stop signal> <stop limit ms>
// <log file limit in bytes, 0: none> <log file name> <script>. Not in the
// help: only the manager starts it.
inline constexpr std::string_view keeper_flag = "--keeper";

// The descriptors a keeper starts with: its channel to the manager (a
// SOCK_SEQPACKET socket), the action's log file, opened by the manager, and
// the log directory, in which it moves that file aside and opens the next.
inline constexpr int keeper_channel_fd = 3;
inline constexpr int keeper_log_fd = 4;
inline constexpr int keeper_log_directory_fd = 5;

// Where a start failed, in a failure report.
enum class StartStage : std::int32_t { keeper, bind, input, output, exec };

// Keeper to manager, one message each.
struct KeeperReport {
  enum class Kind : std::int32_t {
    started,  // pid: the action's main process, which runs its script
    failed,   // stage and error: the script was never run
    exited,   // status: how the main process ended; descendants: others run
    empty,    // after an exited with descendants: the last of them ended
    // error: why the log file could not be moved aside (it grows on past
    // its limit) or written (the output is lost); each told once.
    log_not_rotated,
    log_not_written,
  };
  Kind kind = Kind::failed;
  std::int32_t pid = 0;
  std::int32_t status = 0;
  StartStage stage = StartStage::keeper;
  std::int32_t error = 0;
  std::int32_t descendants = 0;
};

// Manager to keeper: send this signal to every process of the tree. Repeated
// until none is left when it is SIGKILL.
struct KeeperOrder {
  std::int32_t signal = 0;
};

// Between fork and exec, in the keeper and in an action's main process: every
// signal back to its default action and none blocked, as a program just
// started expects. Async-signal-safe.
void restore_default_signals();

}  // namespace kelo_proc_dev
