#include <kelo_proc_dev/process_tree.hpp>
#include <kelo_proc_dev/unique_fd.hpp>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace kelo_proc_dev {
namespace {

struct StatLine {
  ProcessEntry entry;
  bool ended = false;  // a zombie, or being torn down
};

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..." with the start
// time as field 22. The command may hold spaces and parentheses, so the
// fields are counted from the last ')'.
std::optional<StatLine> parse_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos)
    return std::nullopt;
  std::string rest(text.substr(close + 1));
  char state = 0;
  int parent = 0;
  unsigned long long start = 0;
  const int read = std::sscanf(rest.c_str(),
                               " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                               "%*d %*d %llu",
                               &state, &parent, &start);
  if (read != 3)
    return std::nullopt;
  int pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc{})
    return std::nullopt;
  return StatLine{{pid, parent, start}, state == 'Z' || state == 'X'};
}

std::optional<StatLine> read_stat_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::nullopt;
  std::array<char, 1024> buffer{};
  const auto n = ::read(fd.get(), buffer.data(), buffer.size() - 1);
  if (n <= 0)
    return std::nullopt;
  return parse_stat(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

template <class Visit>
void each_process(Visit visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (auto line = read_stat_file(fmt::format("/proc/{}/stat", name)))
      visit(*line);
  }
  ::closedir(proc);
}

// Called through syscall(2): the C library of Debian 12 declares the two
// wrappers without C linkage for C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int send_through_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

// True while the process the pidfd names has not ended.
bool alive(int pidfd) {
  pollfd watch{pidfd, POLLIN, 0};
  return ::poll(&watch, 1, 0) == 0;
}

}  // namespace

std::optional<ProcessEntry> read_process(pid_t pid) {
  const auto line = read_stat_file(fmt::format("/proc/{}/stat", pid));
  if (!line || line->ended)
    return std::nullopt;
  return line->entry;
}

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> table;
  each_process([&](const StatLine& line) {
    if (!line.ended)
      table.push_back(line.entry);
  });
  return table;
}

std::vector<ProcessEntry> descendants(const std::vector<ProcessEntry>& table, pid_t root) {
  std::multimap<pid_t, const ProcessEntry*> children;
  for (const auto& process : table)
    children.emplace(process.parent, &process);
  std::vector<ProcessEntry> result;
  std::set<pid_t> taken{root};
  std::vector<pid_t> parents{root};
  // Breadth first: each process after its parent. A table read while pids
  // were reused may hold a loop; no process is taken twice.
  for (std::size_t next = 0; next < parents.size(); ++next) {
    const auto [first, last] = children.equal_range(parents[next]);
    for (auto it = first; it != last; ++it) {
      if (!taken.insert(it->second->pid).second)
        continue;
      parents.push_back(it->second->pid);
      result.push_back(*it->second);
    }
  }
  return result;
}

std::vector<pid_t> own_children() {
  const pid_t self = ::getpid();
  std::vector<pid_t> children;
  // The kernel's own list, when it keeps one; else the whole table.
  const UniqueFd fd(
      ::open(fmt::format("/proc/self/task/{}/children", self).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) {
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
      const auto n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n <= 0)
        break;
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
      pid_t pid = 0;
      const auto parsed = std::from_chars(at, end, pid);
      if (parsed.ec == std::errc{})
        children.push_back(pid);
      at = parsed.ptr + 1;
    }
    return children;
  }
  each_process([&](const StatLine& line) {
    if (line.entry.parent == self)
      children.push_back(line.entry.pid);
  });
  return children;
}

std::size_t signal_descendants(int signal) {
  const pid_t self = ::getpid();
  // Verified processes by pid, each held by its pidfd.
  std::map<pid_t, UniqueFd> verified;
  for (const auto& seen : descendants(read_process_table(), self)) {
    const bool parent_known = seen.parent == self || verified.count(seen.parent) != 0;
    if (!parent_known)
      continue;  // its parent failed the check, so it is not taken either
    UniqueFd pidfd(open_pidfd(seen.pid));
    if (!pidfd)
      continue;  // ended since the table was read
    // Read again now that the pidfd holds whatever has this pid.
    const auto now = read_process(seen.pid);
    if (!now || now->parent != seen.parent || now->start_time != seen.start_time)
      continue;
    // Both alive after that read: the pid was not passed on meanwhile, and
    // the parent read was the verified one.
    if (!alive(pidfd.get()))
      continue;
    if (seen.parent != self && !alive(verified.at(seen.parent).get()))
      continue;
    verified.emplace(seen.pid, std::move(pidfd));
  }
  std::size_t sent = 0;
  for (const auto& [pid, pidfd] : verified) {
    if (send_through_pidfd(pidfd.get(), signal) == 0)
      ++sent;
  }
  return sent;
}

}  // namespace kelo_proc_dev
