#include <kelo_proc_dev/open_files.hpp>

#include <algorithm>
#include <fstream>

namespace kelo_proc_dev {
namespace {

// The highest limit the kernel lets a process have, read where the hard
// limit says "unlimited" (which setrlimit refuses for descriptors).
rlim_t kernel_most() {
  constexpr rlim_t fallback = 1 << 20;
  std::ifstream file("/proc/sys/fs/nr_open");
  rlim_t most = 0;
  return file >> most && most > 0 ? most : fallback;
}

}  // namespace

OpenFileLimits raise_open_file_limit() {
  OpenFileLimits limits;
  if (::getrlimit(RLIMIT_NOFILE, &limits.inherited) != 0)
    return limits;
  limits.raised = limits.inherited.rlim_cur;
  rlimit wanted = limits.inherited;
  wanted.rlim_cur =
      wanted.rlim_max == RLIM_INFINITY ? std::max(wanted.rlim_cur, kernel_most()) : wanted.rlim_max;
  if (wanted.rlim_cur != limits.inherited.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &wanted) == 0)
    limits.raised = wanted.rlim_cur;
  return limits;
}

std::size_t connection_cap(rlim_t open_files) {
  const rlim_t half = open_files / 2;
  return static_cast<std::size_t>(std::clamp<rlim_t>(half, 1, max_connections));
}

}  // namespace kelo_proc_dev
