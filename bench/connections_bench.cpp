// A normal call to kelo_proc_dev while many other connections sit idle on
// it, each having sent half a request: one service.status over a fresh
// connection, with blocking POSIX calls, beside 0 (the baseline) and 1 500
// idle connections, against a copy of the manager started by the benchmark
// on a socket of its own. The manager raises its own open-file limit; the
// benchmark raises its own for the idle connections.
//
//   kelo_connections_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int connect_to(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0)
      ::close(fd);
    return -1;
  }
  return fd;
}

const std::string& status_request() {
  static const std::string bytes = [] {
    const std::string body =
        R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"x"},"id":1})";
    return fmt::format(
        "POST /rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
  }();
  return bytes;
}

// One whole exchange: the reply read until the manager closes. False when
// the connection fails or no reply comes.
bool call(const fs::path& socket) {
  const int fd = connect_to(socket);
  if (fd < 0)
    return false;
  const std::string& request = status_request();
  bool replied = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(request.size());
  std::string reply;
  char buffer[4096];
  while (replied) {
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
      break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return replied && reply.rfind("HTTP/1.1 200 ", 0) == 0;
}

// A copy of the built manager on a socket in a temporary directory, for the
// benchmark's lifetime.
class Manager {
 public:
  Manager() {
    dir_ = fs::temp_directory_path() / fmt::format("kelo_connections_bench.{}", ::getpid());
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_, fs::perms::owner_all);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    const fs::path copy = dir_ / "kelo_proc_dev";
    fs::copy_file(KELO_PROC_DEV, copy);
    socket_ = dir_ / "run" / "rpc.sock";
    std::vector<std::string> args{copy.string(),          "--no-state",  "--socket",
                                  socket_.string(),       "--state-dir", (dir_ / "state").string(),
                                  "--request-timeout-ms", "600000"};
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "manager.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = ::posix_spawn(&pid_, copy.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      errno = spawned;
      fail("posix_spawn " + copy.string());
    }
    for (int tries = 0; tries < 500 && !call(socket_); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  [[nodiscard]] const fs::path& socket() const { return socket_; }

 private:
  fs::path dir_;
  fs::path socket_;
  pid_t pid_ = 0;
};

Manager& manager() {
  static Manager running;
  return running;
}

void BM_StatusBesideIdleConnections(benchmark::State& state) {
  const auto idle_count = static_cast<std::size_t>(state.range(0));
  const fs::path& socket = manager().socket();
  const std::string half = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"js";
  std::vector<int> idle;
  for (std::size_t i = 0; i < idle_count; ++i) {
    const int fd = connect_to(socket);
    if (fd < 0 || ::send(fd, half.data(), half.size(), MSG_NOSIGNAL) < 0) {
      state.SkipWithError("cannot open the idle connections");
      break;
    }
    idle.push_back(fd);
  }
  // Every idle one accepted and read before the timing starts.
  if (!call(socket))
    state.SkipWithError("the manager does not answer beside the idle connections");
  for (auto _ : state) {
    if (!call(socket)) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  for (const int fd : idle) {
    pollfd answered{fd, POLLIN, 0};
    if (::poll(&answered, 1, 0) != 0)
      state.SkipWithError("an idle connection was answered or closed");
    ::close(fd);
  }
  state.counters["idle"] = static_cast<double>(idle.size());
}
BENCHMARK(BM_StatusBesideIdleConnections)
    ->Arg(0)
    ->Arg(1500)
    ->Arg(0)
    ->Arg(1500)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
