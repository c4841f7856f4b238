// The manager's descriptors: its soft open-file limit raised to the hard one
// at start, so that a burst of clients does not run it out of them; how
// many connections it serves at once within that limit, so that the rest
// stays for its actions and files; and the limit it was started with,
// which every keeper takes back before it runs its action, since programs
// that use select() expect the usual soft limit. The server and the
// process control use it.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace kelo_proc_dev {

// The most connections served at once, however high the limit: each holds
// buffers, and a request is small.
inline constexpr std::size_t max_connections = 4096;

struct OpenFileLimits {
  // What the manager was started with, for what it starts.
  rlimit inherited{};
  // The soft limit in force after the raise.
  rlim_t raised = 0;
};

// Raises the soft limit to the hard one (at most the kernel's nr_open where
// the hard one is unlimited). A raise that fails leaves the limit as it
// was, and `raised` says so.
[[nodiscard]] OpenFileLimits raise_open_file_limit();

// Half the descriptors the limit allows, the other half left for the
// actions' channels and the files; at least one and at most
// max_connections.
[[nodiscard]] std::size_t connection_cap(rlim_t open_files);

}  // namespace kelo_proc_dev
