// Which running processes descend from the calling process, and signals
// sent to them one by one. The keeper, the child subreaper of one action,
// uses it: every process of the action has the keeper among its ancestors,
// so ancestry alone names the tree, and no session or group id (which a
// stranger may come to hold once its owner is gone) ever does.
//
// A signal goes only to a process verified as a live descendant at the
// moment it is sent: it is held by a pidfd, its parent link is read after
// the pidfd was taken, and both it and its parent are seen alive after that
// read, so the pid cannot have passed to another process in between; the
// signal then goes through the pidfd, which names that process alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelo_proc_dev {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  // Clock ticks after boot; with the pid it names one process for good.
  std::uint64_t start_time = 0;
  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// Every process that has not ended (zombies left out).
[[nodiscard]] std::vector<ProcessEntry> read_process_table();

// One process, when it runs.
[[nodiscard]] std::optional<ProcessEntry> read_process(pid_t pid);

// The descendants of root in the table, each after its parent.
[[nodiscard]] std::vector<ProcessEntry> descendants(const std::vector<ProcessEntry>& table,
                                                    pid_t root);

// The children of the calling process, ended ones (not yet reaped)
// included.
[[nodiscard]] std::vector<pid_t> own_children();

// Sends the signal to every verified live descendant of the calling
// process; returns how many were signalled.
std::size_t signal_descendants(int signal);

}  // namespace kelo_proc_dev
