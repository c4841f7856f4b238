/*
 * Prints the last lines of the logs of one service's actions and, when asked, goes on printing
 * what is added to them. run_log_query learns the action names from the manager, or from the
 * stored state when the manager does not answer, and makes one FollowedLog per action. Its tail
 * must come before read_new: it leaves the read offset and any unfinished line where read_new
 * takes over. Log text and names pass through escaping before they are printed.
 */
#include <kelo_log/logger.hpp>
#include <kelo_log/stream.hpp>
#include <kelo_proc_dev/log_tail.hpp>
#include <kelo_proc_dev/process_control.hpp>
#include <kelo_proc_dev/state_file.hpp>
#include <kelo_proc_dev/status_query.hpp>
#include <kelo_proc_sdk/environment.hpp>
#include <openrpc/printable.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <utility>

namespace kelo_proc_dev {
namespace {

// How often a followed file is looked at again.
constexpr std::chrono::milliseconds follow_interval{200};
// The most of a file read for its last lines: far more than a screen of
// them, and a file of gigabytes is not read whole to show ten.
constexpr off_t max_tail_bytes = off_t{4} << 20;

// The file's last bytes, at most max_tail_bytes, from `fd` at `size`.
std::string last_bytes(int fd, off_t size) {
  // A file of 5 MiB is read from 1 MiB on, so the first line of the result may lack its beginning.
  const off_t start = std::max<off_t>(0, size - max_tail_bytes);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const auto n =
        ::pread(fd, text.data() + got, text.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    // The file may have shrunk since its size was taken; the resize below then drops the unfilled
    // rest.
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// Opens a log file for reading: never through a link, never blocking on a
// FIFO put in its place, only a regular file.
UniqueFd open_log(const std::filesystem::path& path, struct stat& info) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The check is made on the open descriptor, so it is about the very file that will be read,
  // whatever the path names by then.
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return UniqueFd();
  return fd;
}

// Whole lines taken off the front of `text`; a last line without its
// newline stays.
std::vector<std::string> whole_lines(std::string& text) {
  // For "a\nb\nc" this returns "a" and "b" and leaves "c" in `text`, to be completed by a later
  // read.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  text.erase(0, start);
  return lines;
}

}  // namespace

// Collects lines from the end backwards, then reverses them: "a\nb\nc\n" with a count of 2 gives
// "c", "b", and so "b", "c". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> last_lines(std::string_view text, std::size_t count) {
  // One newline ends the last line and is not a line of its own; a second one before it does
  // count, as an empty line.
  if (!text.empty() && text.back() == '\n')
    text.remove_suffix(1);
  std::vector<std::string_view> lines;
  if (text.empty() && count > 0)
    return lines;
  while (lines.size() < count) {
    const auto newline = text.rfind('\n');
    if (newline == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(newline + 1));
    text = text.substr(0, newline);
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// Lets colour sequences (ESC, '[', digits or ';', then 'm') through, or drops them when `colour`
// is false; the rest is escaped. In "\x1b[31mred" the scan stops at the 'm' at index 4, so plain
// text resumes at 5. "\x1b[2J" ends in another letter and is escaped as text.
std::string shown_line(std::string_view line, bool colour) {
  std::string shown;
  std::size_t plain = 0;  // start of the text not yet shown
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b' || i + 1 >= line.size() || line[i + 1] != '[')
      continue;
    std::size_t end = i + 2;
    while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == ';'))
      ++end;
    if (end >= line.size() || line[end] != 'm')
      continue;  // not a colour: escaped with the rest
    shown += openrpc::escape_controls(line.substr(plain, i - plain));
    if (colour)
      shown += line.substr(i, end + 1 - i);
    plain = end + 1;
    i = end;
  }
  shown += openrpc::escape_controls(line.substr(plain));
  return shown;
}

FollowedLog::FollowedLog(std::filesystem::path path) : path_(std::move(path)) {}

bool FollowedLog::reopen() {
  struct stat info {};
  // If this fails, fd_ is left empty, which makes read_new try again on its next call. pending_ is
  // not cleared, as it may hold lines read from the previous file and not yet handed out.
  fd_ = open_log(path_, info);
  offset_ = 0;
  if (!fd_)
    return false;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  return true;
}

// Needs fd_ open. Reads up to the current end into pending_ and moves offset_ along, so the next
// call continues where this one stopped.
void FollowedLog::drain() {
  char buffer[65536];
  for (;;) {
    const auto n = ::pread(fd_.get(), buffer, sizeof buffer, offset_);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    pending_.append(buffer, static_cast<std::size_t>(n));
    offset_ += n;
  }
}

std::vector<std::string> FollowedLog::tail(std::size_t count) {
  std::vector<std::string> lines;
  struct stat info {};
  if (!reopen() || ::fstat(fd_.get(), &info) != 0)
    return lines;
  std::string text = last_bytes(fd_.get(), info.st_size);
  // Bytes appended after the fstat lie beyond this offset and are left to read_new.
  offset_ = info.st_size;
  // A line still being written is shown once it is whole.
  const auto complete = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  // From "a\nb\nhal" the first four bytes are kept as text and "hal" waits in pending_.
  pending_ = text.substr(complete);
  text.resize(complete);
  for (const auto line : last_lines(text, count))
    lines.emplace_back(line);
  // Soon after a rotation the current file is short: with 10 lines wanted and 3 found, the last 7
  // of the ".1" file are put in front.
  if (lines.size() < count) {
    struct stat older_info {};
    if (const auto older = open_log(path_.string() + ".1", older_info)) {
      const std::string older_text = last_bytes(older.get(), older_info.st_size);
      std::vector<std::string> before;
      for (const auto line : last_lines(older_text, count - lines.size()))
        before.emplace_back(line);
      lines.insert(lines.begin(), before.begin(), before.end());
    }
  }
  return lines;
}

// For a caller that will not read on; one that follows must leave the partial line, or its end
// would be printed without its beginning.
std::string FollowedLog::take_partial() {
  return std::exchange(pending_, {});
}

std::vector<std::string> FollowedLog::read_new() {
  // A log that does not exist yet is no error: it is looked for again on each call.
  if (!fd_ && !reopen())
    return {};
  struct stat info {};
  if (::fstat(fd_.get(), &info) == 0 && info.st_size < offset_)
    offset_ = 0;  // cut short: read again from its start
  drain();
  struct stat named {};
  // lstat, because open_log refuses links: a link put at the path counts as a move. So does a
  // missing file; the reopen then fails, and later calls retry.
  const bool moved =
      ::lstat(path_.c_str(), &named) != 0 || named.st_dev != device_ || named.st_ino != inode_;
  if (moved) {
    // What was written before the move is read to its end first.
    drain();
    if (reopen())
      drain();
  }
  return whole_lines(pending_);
}

namespace {

// The actions of the services named `name` in the answer, in order, each
// once; nothing when no service has the name.
std::optional<std::vector<std::string>> actions_named(const ServiceListOutput& list,
                                                      const std::string& name) {
  // No value means no such service, while an empty list means a service without actions;
  // run_log_query reports the first alone as an error.
  std::optional<std::vector<std::string>> actions;
  for (const auto& entry : list.services) {
    if (entry.name != name)
      continue;
    if (!actions)
      actions.emplace();
    for (const auto& action : entry.actions.value_or(std::vector<ActionListEntry>{})) {
      if (std::find(actions->begin(), actions->end(), action.name) == actions->end())
        actions->push_back(action.name);
    }
  }
  return actions;
}

std::optional<std::vector<std::string>> stored_actions(const StoredState& state,
                                                       const std::string& name) {
  std::optional<std::vector<std::string>> actions;
  for (const auto& service : state.services) {
    if (service.config.service.name != name)
      continue;
    if (!actions)
      actions.emplace();
    for (const auto& action :
         service.config.service.actions.value_or(kelo_proc_sdk::StringList{})) {
      if (std::find(actions->begin(), actions->end(), action) == actions->end())
        actions->push_back(action);
    }
  }
  return actions;
}

void print(std::string_view text) {
  (void)kelo_log::write_whole(stdout, text);
}

void complain(std::string_view text) {
  (void)kelo_log::write_whole(stderr, text);
}

// `logs` and `prefixes` match by index and are held by reference, so the caller must keep both
// alive while this runs.
boost::asio::awaitable<void> follow(std::vector<FollowedLog>& logs,
                                    const std::vector<std::string>& prefixes, bool colour) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::string out;
    for (std::size_t i = 0; i < logs.size(); ++i) {
      for (const auto& line : logs[i].read_new())
        out += prefixes[i] + shown_line(line, colour) + "\n";
    }
    print(out);
    pause.expires_after(follow_interval);
    auto [ec] = co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec)
      co_return;
  }
}

}  // namespace

int run_log_query(const LogQuery& query) {
  boost::asio::io_context io;
  // Stands as the answer if the query ends in an exception.
  ServiceListAnswer answer{std::nullopt, "kelo_proc_dev: the manager did not answer\n", false};
  boost::asio::co_spawn(io, ask_service_list(query.socket.string()),
                        [&answer](const std::exception_ptr& failure, ServiceListAnswer done) {
                          if (!failure)
                            answer = std::move(done);
                        });
  io.run();
  // A context that ran out of work stays stopped, and the second run below would return at once
  // without this.
  io.restart();

  const std::string shown_name = openrpc::escape_controls(query.name);
  std::filesystem::path log_dir = query.log_dir;
  std::optional<std::vector<std::string>> actions;
  if (answer.list) {
    if (answer.list->log_dir)
      log_dir = *answer.list->log_dir;
    actions = actions_named(*answer.list, query.name);
  } else {
    // The manager may be down: the logs are there all the same, and the
    // stored state says which actions the service has.
    if (!query.state_file) {
      complain(answer.error);
      return 1;
    }
    // Messages logged while the state is loaded would otherwise mix with the lines printed here.
    spdlog::set_level(spdlog::level::off);
    PosixFileOps ops;
    StateFile file(*query.state_file, ops);
    auto state = file.load();
    if (!state) {
      complain(fmt::format("{}kelo_proc_dev: nor can its stored state be read: {}\n", answer.error,
                           state.error()));
      return 1;
    }
    actions = stored_actions(*state, query.name);
    if (actions) {
      complain(fmt::format("{}kelo_proc_dev: the logs of {} as stored in {}\n", answer.error,
                           shown_name, query.state_file->string()));
    }
  }
  if (!actions) {
    complain(fmt::format("kelo_proc_dev: no service named {}\n", shown_name));
    return status_exit::unknown_service;
  }

  const bool colour = ::isatty(STDOUT_FILENO) == 1 &&
                      kelo_log::colour_enabled(kelo_proc_sdk::process_environment("NO_COLOR"));
  std::vector<FollowedLog> logs;
  std::vector<std::string> prefixes;
  for (const auto& action : *actions) {
    // The index ties a log to its prefix, so both vectors grow together. A single action needs no
    // prefix to tell its lines apart.
    logs.emplace_back(log_dir / log_file_name(action));
    prefixes.push_back(actions->size() > 1 ? openrpc::escape_controls(action) + " | " : "");
  }
  std::string out;
  // The logs come one after the other, not merged by time.
  for (std::size_t i = 0; i < logs.size(); ++i) {
    for (const auto& line : logs[i].tail(query.lines))
      out += prefixes[i] + shown_line(line, colour) + "\n";
    if (!query.follow) {
      if (const auto partial = logs[i].take_partial(); !partial.empty())
        out += prefixes[i] + shown_line(partial, colour) + "\n";
    }
  }
  print(out);
  if (!query.follow)
    return 0;

  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  // An interrupt is the normal way to end following: run returns and the exit status is 0.
  stop.async_wait([&io](boost::system::error_code, int) { io.stop(); });
  boost::asio::co_spawn(io, follow(logs, prefixes, colour), [](const std::exception_ptr&) {});
  io.run();
  return 0;
}

}  // namespace kelo_proc_dev
