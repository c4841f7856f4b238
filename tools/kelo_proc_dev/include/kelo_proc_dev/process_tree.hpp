// Which running processes belong to a tree the manager started: read from
// /proc, decided by a plain function so that tests can give it any table.
// A process belongs to the tree of leader L when it is in L's session or
// process group, when it was seen there before (same pid and start time),
// or when its parent belongs; so a descendant that moves to a group or a
// session of its own is still found, by the parent it had when last seen.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kelo_proc_dev {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // Clock ticks after boot; with the pid it names one process for good.
  std::uint64_t start_time = 0;
  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// Every process that has not ended (zombies left out).
[[nodiscard]] std::vector<ProcessEntry> read_process_table();

// One process, when it runs.
[[nodiscard]] std::optional<ProcessEntry> read_process(pid_t pid);

// The members of leader's tree in the table; `known` are the members found
// by the previous look.
[[nodiscard]] std::vector<ProcessEntry> tree_members(const std::vector<ProcessEntry>& table,
                                                     pid_t leader,
                                                     const std::vector<ProcessEntry>& known);

}  // namespace kelo_proc_dev
