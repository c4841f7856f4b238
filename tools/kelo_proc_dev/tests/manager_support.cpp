/*
 * Starts the built programs for the tests, talks to a manager over its Unix socket, and looks up
 * processes in /proc. A call goes through rpc, which frames it as JSON-RPC over HTTP, and
 * http_exchange, which opens one connection for it; the service helpers read the state out of the
 * reply. A call that gets no usable answer gives null, and the service helpers then give an empty
 * object or string, so a test can poll before the manager is up. RunningManager keeps socket,
 * state and output under one directory given by the test, and its path helpers must agree with the
 * environment it passes to the program.
 */
#include "manager_support.hpp"

#include <kelo_proc_dev/state_directory.hpp>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelo_proc_dev::test_support {

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  // The temporary stream is closed at the end of this statement. Linux refuses to execute a file
  // that is still open for writing, so it must not outlive the write.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

bool process_exists(pid_t pid) {
  // Signal 0 only checks that the process can be signalled. Zero and negative numbers are turned
  // away first because kill takes them for process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0)
    return false;
  // A zombie still answers kill(pid, 0); it has ended all the same.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  std::getline(stat, text);
  // The name in parentheses may itself hold a ')', so the last one is looked for. In "42 (sleep) S
  // 1" it is at index 9 and the state letter at 11.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// In cmdline each argument ends with a zero byte, so the second begins just after the first zero.
bool is_keeper(pid_t pid) {
  const auto command = read_file(fmt::format("/proc/{}/cmdline", pid));
  const auto first = command.find('\0');
  // The length 9 takes in the zero after the 8 characters of "--keeper"; without it the view would
  // stop before the zero, and a longer argument with the same beginning would match.
  constexpr std::string_view flag("--keeper\0", 9);
  return first != std::string::npos && command.compare(first + 1, flag.size(), flag) == 0;
}

// A keeper can carry the same entry in its environment, so it is filtered out and only the
// actions' own processes remain.
std::vector<pid_t> action_processes(std::string_view name, std::string_view value) {
  auto found = processes_with_env(name, value);
  std::erase_if(found, is_keeper);
  return found;
}

std::vector<pid_t> processes_with_env(std::string_view name, std::string_view value) {
  const std::string entry = fmt::format("{}={}", name, value);
  std::vector<pid_t> found;
  std::error_code error;
  // With the error argument, a /proc that cannot be opened gives no entries and no exception.
  for (const auto& dir : std::filesystem::directory_iterator("/proc", error)) {
    const auto pid_text = dir.path().filename().string();
    // Only all-digit names are processes; entries such as "self" and "meminfo" are passed over.
    if (pid_text.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const auto environment = read_file(dir.path() / "environ");
    std::string_view rest(environment);
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      // The whole entry is compared, so A=1 does not match A=10.
      if (rest.substr(0, end) == entry) {
        const auto pid = static_cast<pid_t>(std::stol(pid_text));
        if (process_exists(pid))
          found.push_back(pid);
        break;
      }
      // Steps past the zero byte to the next entry; a last entry without one leaves nothing and
      // ends the loop.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  }
  return found;
}

// Reads until the peer closes, so the request should ask for "Connection: close". An empty string
// means that the peer closed without a word; nothing is returned when no connection was made or
// the limit passed, even if part of a reply had come.
std::optional<std::string> http_exchange(const std::filesystem::path& socket,
                                         const std::string& bytes,
                                         std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; the SIGPIPE would otherwise end
    // the test program.
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;  // the peer may answer and close before taking it all
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      continue;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// No reply, a reply without a finished head and a body that is not JSON all give null. The params
// are pasted in as JSON text.
boost::json::value rpc(const std::filesystem::path& socket, std::string_view method,
                       std::string_view params_json) {
  const auto body =
      fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":1}})", method, params_json);
  const auto reply =
      http_exchange(socket, fmt::format("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n"
                                        "Connection: close\r\n\r\n{}",
                                        body.size(), body));
  if (!reply)
    return nullptr;
  const auto start = reply->find("\r\n\r\n");
  if (start == std::string::npos)
    return nullptr;
  boost::system::error_code ec;
  auto value = boost::json::parse(reply->substr(start + 4), ec);
  return ec ? boost::json::value(nullptr) : value;
}

boost::json::object service_status(const std::filesystem::path& socket, std::string_view name) {
  const auto reply = rpc(socket, "service.status", fmt::format(R"({{"name":"{}"}})", name));
  // An error reply has no "result", so it looks the same as no reply: an empty object.
  return reply.is_object() && reply.as_object().contains("result") ? reply.at("result").as_object()
                                                                   : boost::json::object{};
}

std::string service_state(const std::filesystem::path& socket, std::string_view name) {
  const auto status = service_status(socket, name);
  return status.contains("state") ? std::string(status.at("state").as_string()) : "";
}

bool service_reaches(const std::filesystem::path& socket, std::string_view name,
                     std::string_view wanted, std::chrono::milliseconds limit) {
  // Each round is a request on a new connection, and an empty state from a failed one just leads
  // to the next round.
  return wait_until([&] { return service_state(socket, name) == wanted; }, limit);
}

namespace {

// argv holds the program first and must not be empty; the rest become its arguments.
kelo_testing::ChildProcess spawn(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env,
                                 const std::filesystem::path& output) {
  kelo_testing::SpawnOptions options;
  options.arguments.assign(argv.begin() + 1, argv.end());
  for (const auto& [name, value] : env)
    options.environment.push_back(name + "=" + value);
  options.output_file = output;
  auto child = kelo_testing::ChildProcess::spawn(argv.at(0), options);
  if (!child)
    throw std::runtime_error(fmt::format("cannot run {}: {}", argv[0], child.error().message()));
  return std::move(*child);
}

}  // namespace

ChildWithOutputFile::ChildWithOutputFile(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& env,
                                         std::filesystem::path output)
    : output_(std::move(output)), child_(spawn(argv, env, output_)) {}

// An end by signal is given the way a shell gives it: SIGKILL, number 9, becomes 137.
std::optional<int> ChildWithOutputFile::wait(std::chrono::milliseconds limit) {
  const auto end = child_.wait(limit);
  if (end.exit_status)
    return end.exit_status;
  if (end.signal)
    return 128 + *end.signal;
  return std::nullopt;
}

// An unset or empty variable means the built program. With /opt/bin in it, kelo_proc_dev is run as
// /opt/bin/kelo_proc_dev.
std::string program_binary(const std::string& name, const std::string& built) {
  const char* installed = std::getenv("KELO_E2E_BIN_DIR");
  if (installed == nullptr || *installed == '\0')
    return built;
  return (std::filesystem::path(installed) / name).string();
}

std::string manager_binary() {
  return program_binary("kelo_proc_dev", KELO_PROC_DEV_BINARY);
}

RunningManager::RunningManager(const std::filesystem::path& socket_dir,
                               std::vector<std::string> args)
    : socket_(socket_in(socket_dir)) {
  // Socket and state both go below the test's directory, away from those of the user running the
  // tests. NO_COLOR asks for plain output, which the tests search as text.
  env_ = {{"KELO_SOCKET_DIR", socket_dir.string()},
          {"XDG_STATE_HOME", (socket_dir / "state").string()},
          {"PATH", "/usr/bin:/bin"},
          {"NO_COLOR", "1"}};
  // The program goes in front of the caller's options because spawn takes the first element as
  // what to run.
  args.insert(args.begin(), manager_binary());
  process_ = std::make_unique<ChildWithOutputFile>(args, env_, socket_dir / "manager.out");
}

RunningManager::~RunningManager() {
  // One that has ended is not signalled again; its status stays as it was.
  process_->signal(SIGTERM);
  (void)process_->wait(5s);
}

// Has to be the path that the manager itself makes from KELO_SOCKET_DIR.
std::filesystem::path socket_in(const std::filesystem::path& socket_dir) {
  return socket_dir / "kelo_proc" / "rpc.sock";
}

bool answers(const std::filesystem::path& socket) {
  // Any JSON-RPC reply counts, an error about an unknown service included; the question is only
  // whether someone serves the socket.
  return rpc(socket, "service.status", R"({"name":"-"})").is_object();
}

std::filesystem::path state_root_in(const std::filesystem::path& socket_dir) {
  return socket_dir / "state" / "kelo_proc_dev";
}

std::filesystem::path RunningManager::log_dir() const {
  // Two steps up from <dir>/kelo_proc/rpc.sock give <dir> back, and the state root is
  // <dir>/state/kelo_proc_dev. The rest comes from manager_files, so the tests need no copy of the
  // layout below it.
  return manager_files(state_root_in(socket_.parent_path().parent_path()), socket_).log_dir;
}

std::filesystem::path RunningManager::state_file() const {
  return manager_files(state_root_in(socket_.parent_path().parent_path()), socket_).state_file;
}

bool RunningManager::ready() const {
  // The constructor does not wait for the program to serve, so a test calls this before its first
  // request; it is false if no answer comes in time.
  return wait_until([&] { return answers(socket_); });
}

}  // namespace kelo_proc_dev::test_support
