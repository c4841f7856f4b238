#include <kelo_proc_dev/process_tree.hpp>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>

namespace kelo_proc_dev {
namespace {

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..." with the start
// time as field 22. The command may hold spaces and parentheses, so the
// fields are counted from the last ')'.
std::optional<ProcessEntry> parse_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos)
    return std::nullopt;
  std::string rest(text.substr(close + 1));
  char state = 0;
  int parent = 0;
  int group = 0;
  int session = 0;
  unsigned long long start = 0;
  const int read = std::sscanf(rest.c_str(),
                               " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                               "%*d %*d %llu",
                               &state, &parent, &group, &session, &start);
  if (read != 5 || state == 'Z' || state == 'X')
    return std::nullopt;
  int pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc{})
    return std::nullopt;
  return ProcessEntry{pid, parent, group, session, start};
}

std::optional<ProcessEntry> read_stat_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::array<char, 1024> buffer{};
  const auto n = ::read(fd, buffer.data(), buffer.size() - 1);
  ::close(fd);
  if (n <= 0)
    return std::nullopt;
  return parse_stat(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<ProcessEntry> read_process(pid_t pid) {
  return read_stat_file(fmt::format("/proc/{}/stat", pid).c_str());
}

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return table;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (auto process = read_stat_file(fmt::format("/proc/{}/stat", name).c_str()))
      table.push_back(*process);
  }
  ::closedir(proc);
  return table;
}

std::vector<ProcessEntry> tree_members(const std::vector<ProcessEntry>& table, pid_t leader,
                                       const std::vector<ProcessEntry>& known) {
  std::set<std::pair<pid_t, std::uint64_t>> seen;
  for (const auto& process : known)
    seen.emplace(process.pid, process.start_time);
  std::multimap<pid_t, const ProcessEntry*> children;
  for (const auto& process : table)
    children.emplace(process.parent, &process);

  std::vector<const ProcessEntry*> pending;
  std::set<pid_t> members;
  for (const auto& process : table) {
    const bool inside = process.session == leader || process.group == leader ||
                        seen.count({process.pid, process.start_time}) != 0;
    if (inside && members.insert(process.pid).second)
      pending.push_back(&process);
  }
  // Every descendant of a member is a member; each process is taken once.
  while (!pending.empty()) {
    const pid_t parent = pending.back()->pid;
    pending.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (members.insert(it->second->pid).second)
        pending.push_back(it->second);
    }
  }
  std::vector<ProcessEntry> result;
  for (const auto& process : table) {
    if (members.count(process.pid) != 0)
      result.push_back(process);
  }
  return result;
}

}  // namespace kelo_proc_dev
