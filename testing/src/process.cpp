/*
 * Runs a program as a child process, collects what it writes and reports how it ended. Spawning
 * sets up pipes or an output file and hands the reading ends to a ChildProcess. Its waiting
 * methods share one pump that moves bytes from both pipes into the output buffers, so the child is
 * not held up by a full pipe while a caller waits. The termination is recorded once the child is
 * reaped, and from then on its pid is no longer signalled.
 */
#include <kelo_testing/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

namespace kelo_testing {
namespace {

using namespace std::chrono_literals;

boost::system::error_code last_error() {
  return {errno, boost::system::system_category()};
}

int index_of(Stream stream) {
  return stream == Stream::out ? 0 : 1;
}

// Marks the descriptor as closed with -1, so a second call cannot close a number that has since
// been reused.
void close_fd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// Owns the descriptors and spawn objects of one spawn attempt.
struct SpawnResources {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  // The ready flags are set after a successful init, so the destructor does not destroy an object
  // that was never initialised.
  bool actions_ready = false;
  bool attributes_ready = false;

  ~SpawnResources() {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]})
      close_fd(*fd);
    if (actions_ready)
      posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready)
      posix_spawnattr_destroy(&attributes);
  }
};

// The child starts with every signal at its default action and none blocked,
// whatever the test runner has set for itself.
int reset_signals(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // The action of these two signals cannot be changed.
    if (signal_number != SIGKILL && signal_number != SIGSTOP)
      sigaddset(&defaults, signal_number);
  }
  sigset_t unblocked;
  sigemptyset(&unblocked);
  if (int error = posix_spawnattr_setsigdefault(&attributes, &defaults))
    return error;
  if (int error = posix_spawnattr_setsigmask(&attributes, &unblocked))
    return error;
  // Without these flags posix_spawn ignores the two sets stored above.
  return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// The pointers borrow from texts, which must stay alive and unchanged while they are in use. The
// closing null is the end mark that argv and envp need.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Offers complete lines without their newline. A last piece with no newline yet is not offered,
// because more of it may still arrive.
bool has_line(std::string_view text, const LinePredicate& accept) {
  for (std::size_t newline = text.find('\n'); newline != text.npos; newline = text.find('\n')) {
    if (accept(text.substr(0, newline)))
      return true;
    text.remove_prefix(newline + 1);
  }
  return false;
}

// The mask of caught signals from /proc/<pid>/status, if it can be read.
std::optional<unsigned long long> caught_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The mask is hexadecimal and follows the seven characters of the label.
    if (line.rfind("SigCgt:", 0) == 0)
      return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

}  // namespace

bool operator==(const Termination& a, const Termination& b) {
  return a.exit_status == b.exit_status && a.signal == b.signal && a.timed_out == b.timed_out;
}

// The timeout is tested first because such a termination carries neither status nor signal; one
// with none of the three prints as never run.
std::ostream& operator<<(std::ostream& out, const Termination& termination) {
  if (termination.timed_out)
    return out << "timed out and was killed";
  if (termination.exit_status)
    return out << "exited with status " << *termination.exit_status;
  if (termination.signal) {
    return out << "killed by signal " << *termination.signal << " ("
               << ::strsignal(*termination.signal) << ")";
  }
  return out << "never ran";
}

Termination exited(int status) {
  return Termination{status, std::nullopt, false};
}

Termination killed_by(int signal) {
  return Termination{std::nullopt, signal, false};
}

boost::system::result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                        const SpawnOptions& options) {
  SpawnResources r;
  const bool to_file = options.output_file.has_value();
  // Close-on-exec keeps the original pipe ends out of the child and of other programs started
  // meanwhile. A stray writing end there would hold back end of file.
  if (!to_file && options.stdout_mode != StdoutMode::closed && ::pipe2(r.out, O_CLOEXEC) != 0) {
    return last_error();
  }
  if (!to_file && ::pipe2(r.err, O_CLOEXEC) != 0)
    return last_error();
  // A broken stdout is a pipe nobody will ever read: its reading end goes
  // before the child starts, so its very first write fails.
  if (options.stdout_mode == StdoutMode::broken)
    close_fd(r.out[0]);

  // The posix_spawn family returns its error number instead of setting errno, so last_error would
  // not fit here.
  auto failed = [](int error) {
    return boost::system::error_code(error, boost::system::system_category());
  };
  if (int error = posix_spawn_file_actions_init(&r.actions))
    return failed(error);
  r.actions_ready = true;
  if (int error = posix_spawnattr_init(&r.attributes))
    return failed(error);
  r.attributes_ready = true;
  if (int error = reset_signals(r.attributes))
    return failed(error);

  int error = 0;
  // With an output file both streams go to it and no pipe exists, so the output buffers stay
  // empty.
  if (to_file) {
    error = posix_spawn_file_actions_addopen(&r.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0) {
      error =
          posix_spawn_file_actions_addopen(&r.actions, STDOUT_FILENO, options.output_file->c_str(),
                                           O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    // File actions run in the order they were added, so stdout is already the file when stderr is
    // made a copy of it.
    if (error == 0)
      error = posix_spawn_file_actions_adddup2(&r.actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    error = options.stdout_mode == StdoutMode::closed
                ? posix_spawn_file_actions_addclose(&r.actions, STDOUT_FILENO)
                : posix_spawn_file_actions_adddup2(&r.actions, r.out[1], STDOUT_FILENO);
    if (error == 0)
      error = posix_spawn_file_actions_adddup2(&r.actions, r.err[1], STDERR_FILENO);
  }
  // Added last, so a relative output file is opened from the parent's working directory and not
  // from the new one.
  if (error == 0 && options.working_directory) {
    error = posix_spawn_file_actions_addchdir_np(&r.actions, options.working_directory->c_str());
  }
  if (error != 0)
    return failed(error);

  std::vector<std::string> argv{options.argv0.value_or(program.string())};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  // The child gets just these variables; nothing is inherited from the parent's environment.
  std::vector<std::string> envp = options.environment;
  std::vector<char*> argv_pointers = c_strings(argv);
  std::vector<char*> envp_pointers = c_strings(envp);

  pid_t pid = -1;
  if (int spawn_error = posix_spawn(&pid, program.c_str(), &r.actions, &r.attributes,
                                    argv_pointers.data(), envp_pointers.data())) {
    return failed(spawn_error);
  }
  // The reading ends now belong to child. They are cleared in r so that its destructor closes just
  // the writing ends, which the parent must drop or it would never see end of file.
  ChildProcess child(pid, r.out[0], r.err[0]);
  r.out[0] = r.err[0] = -1;
  return child;
}

ChildProcess::ChildProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), fds_{out_fd, err_fd} {}

// The source is left with pid -1 and closed descriptors, so its destructor neither kills the child
// nor closes the pipes.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      fds_{std::exchange(other.fds_[0], -1), std::exchange(other.fds_[1], -1)},
      output_{std::move(other.output_[0]), std::move(other.output_[1])},
      termination_(other.termination_) {}

// A child still running is killed and then reaped, so neither a process nor a zombie is left
// behind.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !termination_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int& fd : fds_)
    close_fd(fd);
}

// Waits once, at most until the deadline, and reads up to 4096 bytes from each ready stream. False
// means that both streams are closed; a timeout still returns true, so callers check the clock
// themselves.
bool ChildProcess::pump(Clock::time_point deadline) {
  pollfd polled[2];
  nfds_t count = 0;
  for (int fd : fds_) {
    if (fd >= 0)
      polled[count++] = pollfd{fd, POLLIN, 0};
  }
  if (count == 0)
    return false;
  // Rounding up turns 0.4 ms into 1 ms, which avoids spinning on zero waits near the deadline. The
  // clamp matters because poll takes a negative timeout as no limit.
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(deadline - Clock::now(), Clock::duration{}));
  const int ready = ::poll(polled, count, static_cast<int>(remaining.count()));
  if (ready <= 0)
    return true;
  for (nfds_t i = 0; i < count; ++i) {
    if (polled[i].revents == 0)
      continue;
    // The polled array skips closed streams, so its position is not the stream index: with stdout
    // closed, stderr sits at position 0.
    const int index = polled[i].fd == fds_[0] ? 0 : 1;
    char buffer[4096];
    const ssize_t got = ::read(fds_[index], buffer, sizeof buffer);
    if (got > 0) {
      output_[index].append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // End of file or a real error ends the stream; an interrupted read leaves it open for the
      // next round.
      close_fd(fds_[index]);
    }
  }
  return fds_[0] >= 0 || fds_[1] >= 0;
}

// Searches all output collected so far, so a line that arrived before the call counts as well.
bool ChildProcess::wait_for_line(Stream stream, const LinePredicate& accept,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int index = index_of(stream);
  while (true) {
    if (has_line(output_[index], accept))
      return true;
    // Tested after the search, so a line already buffered is found even with a zero timeout or a
    // closed stream.
    if (fds_[index] < 0 || Clock::now() >= deadline)
      return false;
    pump(deadline);
  }
}

bool ChildProcess::wait_for_line(Stream stream, std::string_view text,
                                 std::chrono::milliseconds timeout) {
  return wait_for_line(
      stream, [text](std::string_view line) { return line.find(text) != line.npos; }, timeout);
}

bool ChildProcess::wait_until_catching(int signal_number, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Signal n is bit n - 1 of the mask: 15 gives 0x4000.
  const unsigned long long bit = 1ULL << (signal_number - 1);
  while (!termination_) {
    if (auto caught = caught_signals(pid_); caught && (*caught & bit) != 0)
      return true;
    if (Clock::now() >= deadline)
      return false;
    // Keep reading meanwhile, so a chatty child never blocks on a full pipe.
    if (!pump(std::min(deadline, Clock::now() + 5ms)))
      std::this_thread::sleep_for(5ms);
    int status = 0;
    // Reaping here ends the loop when the child dies before it installs a handler.
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      reap(status);
  }
  return false;
}

// After reaping, the pid may belong to another process, and a moved-from object holds -1, which
// kill would take as every process it may signal.
bool ChildProcess::send_signal(int signal_number) {
  return pid_ > 0 && !termination_ && ::kill(pid_, signal_number) == 0;
}

void ChildProcess::reap(int wait_status) {
  if (WIFEXITED(wait_status)) {
    termination_ = exited(WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    termination_ = killed_by(WTERMSIG(wait_status));
  }
}

// Returns early only when the child has been reaped and both streams are at end of file, so the
// output is complete. At the deadline a running child is killed and reported as timed out, while
// one that has already ended keeps its real termination.
Termination ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (!termination_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        reap(status);
    }
    const bool streams_open = fds_[0] >= 0 || fds_[1] >= 0;
    if (termination_ && !streams_open)
      return *termination_;
    if (Clock::now() >= deadline)
      break;
    // Short slices let the exit of a silent child be noticed. Once the streams are closed pump
    // returns at once, and the sleep keeps the loop from spinning.
    if (!pump(std::min(deadline, Clock::now() + 10ms)))
      std::this_thread::sleep_for(5ms);
  }
  if (!termination_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    termination_ = Termination{std::nullopt, std::nullopt, true};
  }
  // Whatever still holds the pipes open is not waited for.
  for (int& fd : fds_)
    close_fd(fd);
  return *termination_;
}

const std::string& ChildProcess::output(Stream stream) const {
  return output_[index_of(stream)];
}

// A failed spawn gives an empty termination, with the reason placed where the error output would
// be.
RunResult run(const std::filesystem::path& program, const SpawnOptions& options,
              std::chrono::milliseconds timeout) {
  auto child = ChildProcess::spawn(program, options);
  if (!child)
    return RunResult{{}, {}, "spawn failed: " + child.error().message()};
  Termination termination = child->wait(timeout);
  return RunResult{termination, child->output(Stream::out), child->output(Stream::err)};
}

// Unlike has_line, this keeps a last line without newline: "a\nb" gives two lines, and "a\n" gives
// one.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t newline = text.find('\n'); newline != text.npos; newline = text.find('\n')) {
    lines.emplace_back(text.substr(0, newline));
    text.remove_prefix(newline + 1);
  }
  if (!text.empty())
    lines.emplace_back(text);
  return lines;
}

}  // namespace kelo_testing
