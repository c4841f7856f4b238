// The built kelo_proc_dev as its users meet it: real sockets, real child
// processes, real signals.
#include "manager_support.hpp"
#include <kelo_testing/stale_socket.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <system_error>

namespace kelo_proc_dev::test_support {
namespace {

namespace json = boost::json;

// Content-Length is counted from the body, and "Connection: close" makes the server end the
// connection after its reply, which is how http_exchange knows that the reply is whole.
std::string request(std::string_view method, std::string_view target, std::string_view body) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", method,
      target, body.size(), body);
}

// In "HTTP/1.1 404 Not Found" the first nine characters are "HTTP/1.1 ", so the three from index 9
// give 404. No reply, or one too short to hold a status, gives 0, which no test here expects.
unsigned status_of(const std::optional<std::string>& reply) {
  if (!reply || reply->size() < 12)
    return 0;
  return static_cast<unsigned>(std::stoul(reply->substr(9, 3)));
}

// One connection kept open across requests: each reply is read by its
// Content-Length, within a bounded wait. Nothing once the connection fails.
class KeptConnection {
 public:
  explicit KeptConnection(const std::filesystem::path& socket)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      // From here on -1 marks the connection as failed: call() returns null and the destructor
      // closes nothing.
      fd_ = -1;
    }
  }
  // The object owns its descriptor; a copy would close it a second time.
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  ~KeptConnection() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  // Returns null when the connection, the sending or the wait fails, so a caller tests is_object()
  // before looking inside. The params are pasted in as they are and must be valid JSON text.
  json::value call(std::string_view method, std::string_view params) {
    const auto body =
        fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":7}})", method, params);
    const auto bytes = fmt::format("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                                   body.size(), body);
    if (fd_ < 0 ||
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      return nullptr;
    // One deadline covers the whole reply, so a server that sends a byte now and then cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string reply;
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    // The server keeps this connection open, so the end of the reply has to be computed. With the
    // blank line at offset 80 and a Content-Length of 50, it is whole at 80 + 4 + 50 = 134 bytes.
    // Until the head has ended, the first test alone keeps the loop going and the sum is not
    // evaluated.
    while (head_end == std::string::npos || reply.size() < head_end + 4 + length) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return nullptr;
      char buffer[4096];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0)
        return nullptr;
      reply.append(buffer, static_cast<std::size_t>(n));
      head_end = reply.find("\r\n\r\n");
      const auto field = reply.find("Content-Length: ");
      // The field counts only inside a finished head, so the same words in a body are not taken
      // for it. Its name, colon and space take 16 characters, and stoul stops at the line end
      // after the digits.
      if (head_end != std::string::npos && field != std::string::npos && field < head_end)
        length = std::stoul(reply.substr(field + 16));
    }
    return json::parse(reply.substr(head_end + 4, length));
  }

 private:
  int fd_;
};

// lstat does not follow a link, so a link put in place of the socket would show its own mode. The
// mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A path that
// does not exist gives 0, as the struct starts zeroed.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Each test gets a directory and a running manager of its own, so services, logs and sockets do
// not carry over from one test to the next.
class ManagerProcess : public ::testing::Test {
 protected:
  // Registers one service "svc" in context "core" running the given actions
  // (each a JSON ActionSpec) and restarts it.
  void start_service(const std::vector<std::string>& specs) {
    // Actions are registered first, then the service that names them, and only then is it started
    // by service.restart. A failed ASSERT leaves this helper but not the calling test, which is
    // why most callers check the state next.
    std::vector<std::string> names;
    for (const auto& spec : specs) {
      const auto reply = rpc(manager.socket(), "action.set", fmt::format(R"({{"spec":{}}})", spec));
      ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
      names.push_back(std::string(json::parse(spec).at("name").as_string()));
    }
    // The outer quotes come from the format and the inner ones from the separator: the names one
    // and two become ["one","two"].
    const auto service = fmt::format(
        R"({{"config":{{"context_name":"core","service":{{"name":"svc","actions":["{}"]}}}}}})",
        fmt::join(names, R"(",")"));
    ASSERT_TRUE(rpc(manager.socket(), "service.set", service).as_object().contains("result"));
    const auto restarted = rpc(manager.socket(), "service.restart", R"({"name":"svc"})");
    ASSERT_TRUE(restarted.as_object().contains("result")) << json::serialize(restarted);
  }
  json::object status() { return service_status(manager.socket(), "svc"); }
  std::string state() { return service_state(manager.socket(), "svc"); }
  bool reaches(std::string_view wanted, std::chrono::milliseconds limit = 5s) {
    return service_reaches(manager.socket(), "svc", wanted, limit);
  }
  std::string script(std::string_view name, const std::string& body) {
    return write_script(dir.path() / name, body).string();
  }

  // A fatal failure here keeps the test body from running against a manager that does not answer.
  void SetUp() override { ASSERT_TRUE(manager.ready()) << manager.process().output(); }

  // Declared before the manager, which is built from its path; the manager is therefore also
  // stopped before the directory object goes.
  TempDir dir;
  // The short request timeout lets the stalled client test see its connection ended without a long
  // wait.
  RunningManager manager{dir.path(), {"--request-timeout-ms", "300"}};
};

// The modes are compared whole, so an extra bit for group or others fails just as a missing owner
// bit does.
TEST_F(ManagerProcess, SocketAndDirectoriesAreTheOwnersOnly) {
  EXPECT_EQ(mode_of(manager.socket()), 0600);
  EXPECT_EQ(mode_of(manager.socket().parent_path()), 0700);
  EXPECT_EQ(mode_of(manager.log_dir()), 0700);
}

// The first three cases are refused by HTTP status. The oversized body is 1048577 bytes, one more
// than 1 MiB. Broken JSON is a sound HTTP request, so it gets 200 and the error is told in the
// body.
TEST_F(ManagerProcess, ProtocolErrorsOverTheSocket) {
  struct Case {
    std::string bytes;
    unsigned status;
  };
  const Case cases[] = {
      {request("POST", "/elsewhere", "{}"), 404},
      {request("GET", "/rpc", ""), 405},
      {request("POST", "/rpc", std::string((1u << 20) + 1, ' ')), 413},
      {request("POST", "/rpc", "{"), 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(http_exchange(manager.socket(), c.bytes)), c.status)
        << c.bytes.substr(0, 40);
  }
  // -32700 is JSON-RPC's code for a parse error. It is looked for in the body, because the status
  // does not tell this case from a success.
  const auto reply = http_exchange(manager.socket(), request("POST", "/rpc", "{"));
  EXPECT_NE(reply->find("-32700"), std::string::npos);
  // Still serving after all that.
  EXPECT_TRUE(rpc(manager.socket(), "service.status", R"({"name":"x"})").is_object());
}

TEST_F(ManagerProcess, StalledClientNeitherBlocksOthersNorKeepsItsConnection) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, manager.socket().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The head promises 100 bytes of body and only 4 follow, so the server is left waiting for the
  // rest.
  const std::string half = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"js";
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));

  // Sent while the half request is still open: a server that handled one client at a time would
  // hold this one up.
  EXPECT_TRUE(rpc(manager.socket(), "service.status", R"({"name":"x"})").is_object());

  // The deadline (300 ms here) ends the half request's connection.
  std::string reply;
  char buffer[512];
  const bool closed = wait_until([&] {
    // Without blocking, recv gives -1 while nothing has come and 0 only once the peer has closed,
    // so -1 just means another round. Bytes that do arrive are kept for the check below.
    const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0)
      reply.append(buffer, static_cast<std::size_t>(n));
    return n == 0;
  });
  ::close(fd);
  EXPECT_TRUE(closed);
  // The connection is closed without any reply; the reason is found only in the manager's output.
  EXPECT_EQ(reply, "");
  EXPECT_NE(manager.process().output().find("sent no whole request"), std::string::npos);
}

// The second manager gets the same directory and so the same socket path. It has to leave with
// status 5, and the first has to go on serving with its socket untouched.
TEST_F(ManagerProcess, RefusesToStartBesideALiveInstance) {
  RunningManager second{dir.path()};
  EXPECT_EQ(second.process().wait(), 5);
  EXPECT_NE(second.process().output().find("not starting a second one"), std::string::npos);
  EXPECT_TRUE(rpc(manager.socket(), "service.status", R"({"name":"x"})").is_object());
}

TEST(ManagerStartup, RefusesWhenAnotherProgramAnswersOnTheSocket) {
  TempDir dir;
  const auto path = socket_in(dir.path());
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Nobody calls accept here; a listening socket is enough for a connect to succeed. That sets
  // this case apart from the stale socket below, where a connect is refused.
  ASSERT_EQ(::listen(fd, 4), 0);
  RunningManager manager{dir.path()};
  EXPECT_EQ(manager.process().wait(), 5);
  EXPECT_NE(manager.process().output().find("answers on"), std::string::npos);
  // The path belongs to the other program, so the manager must leave it in place when it gives up.
  EXPECT_TRUE(std::filesystem::exists(path));
  ::close(fd);
}

// Two runs on one path: a dead socket is cleared away and the manager starts, while an ordinary
// file makes it give up and stays as it was.
TEST(ManagerStartup, RemovesAStaleSocketButNoOtherFile) {
  TempDir dir;
  const auto path = socket_in(dir.path());
  // A socket file with nobody listening, as a killed manager leaves it.
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(kelo_testing::bind_stale_socket(path), std::error_code{});
  {
    // The inner scope ends this manager before the second part puts a plain file at the same path.
    RunningManager manager{dir.path()};
    EXPECT_TRUE(manager.ready()) << manager.process().output();
    EXPECT_NE(manager.process().output().find("removed the stale socket"), std::string::npos);
    manager.process().signal(SIGTERM);
    EXPECT_EQ(manager.process().wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  std::ofstream(path) << "keep me";
  RunningManager manager{dir.path()};
  // Status 1 here, unlike the 5 given when something answers on the socket.
  EXPECT_EQ(manager.process().wait(), 1);
  EXPECT_EQ(read_file(path), "keep me");
}

TEST_F(ManagerProcess, RunsEachScriptWithItsEnvironmentAndLogFile) {
  // "exec sleep 60" replaces the shell, so the pid the manager reports stays the same process to
  // the end and no child is left behind it.
  start_service({fmt::format(
      R"({{"name":"talker","script":"{}","interpreter":"exec","env":{{"GREETING":"hello there"}}}})",
      script("talker.sh", "echo \"out: $GREETING\"\necho 'err: too' >&2\nexec sleep 60"))});
  ASSERT_TRUE(reaches("running")) << manager.process().output();
  const auto log = manager.log_dir() / "talker.log";
  // The script writes this line to stderr after the one to stdout, and both are expected in the
  // one log file.
  EXPECT_TRUE(wait_until([&] { return read_file(log).find("err: too") != std::string::npos; }));
  EXPECT_NE(read_file(log).find("out: hello there\n"), std::string::npos);
  const auto pid = static_cast<pid_t>(status().at("pid").as_int64());
  EXPECT_TRUE(process_exists(pid));
  EXPECT_EQ(::getpgid(pid), pid);  // a process group of its own
}

// The trap makes the shell ignore SIGTERM, and the sleeps it starts inherit that, so only SIGKILL
// ends the group.
TEST_F(ManagerProcess, StopEscalatesToSigkillForAProgramThatIgnoresSigterm) {
  start_service({fmt::format(
      R"({{"name":"stubborn","script":"{}","stop_signal":"SIGTERM","stop_timeout_ms":1000}})",
      script("stubborn.sh", "trap '' TERM\necho ready\nwhile :; do sleep 0.05; done"))});
  ASSERT_TRUE(reaches("running"));
  // "ready" is printed after the trap is set. A stop sent on "running" alone could reach the shell
  // before the trap and end it at the first signal.
  ASSERT_TRUE(wait_until([&] {
    return read_file(manager.log_dir() / "stubborn.log").find("ready") != std::string::npos;
  }));
  const auto pid = static_cast<pid_t>(status().at("pid").as_int64());

  const auto stopped = rpc(manager.socket(), "service.stop", R"({"name":"svc"})");
  EXPECT_EQ(stopped.at("result"), json::parse(R"({"cancelled":1,"ok":true})"));
  // service.stop answers before the program has ended: with a stop timeout of 1000 ms the state is
  // still "stopping" and the process is still there.
  EXPECT_EQ(state(), "stopping");
  EXPECT_TRUE(process_exists(pid));
  ASSERT_TRUE(reaches("exited"));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_NE(manager.process().output().find("sending SIGKILL"), std::string::npos);
}

TEST_F(ManagerProcess, CountsRestartsAndFailsWhenAttemptsRunOut) {
  start_service({fmt::format(
      R"({{"name":"quitter","script":"{}","retry_policy":{{"delay_ms":20,"backoff":true,"max_attempts":3}}}})",
      script("quitter.sh", "echo run\nexit 3"))});
  ASSERT_TRUE(reaches("failed")) << manager.process().output();
  // max_attempts counts the restarts and not the first start: 1 start and 3 restarts make the 4
  // lines in the log.
  EXPECT_EQ(status().at("restarts"), 3);
  EXPECT_FALSE(status().contains("pid"));
  std::string log = read_file(manager.log_dir() / "quitter.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

// A script that exits at once, with no pause and no attempt limit asked
// for: five starts a pause apart, then "failed" until the next restart.
TEST_F(ManagerProcess, AScriptThatExitsAtOnceMeetsTheFloorAndTheStartLimit) {
  start_service(
      {fmt::format(R"({{"name":"quitter","script":"{}","retry_policy":{{"delay_ms":0}}}})",
                   script("quitter.sh", "echo run\nexit 1"))});
  // The log is read afresh on each call. It is appended to across service.restart, so the second
  // round counts up to 10 and not to 5 again.
  const auto log_lines = [&] {
    const std::string log = read_file(manager.log_dir() / "quitter.log");
    return std::count(log.begin(), log.end(), '\n');
  };
  for (const int starts : {5, 10}) {
    // Both conditions are needed: the fifth line can be in the log before the manager has seen
    // that script exit and given up.
    ASSERT_TRUE(wait_until([&] { return log_lines() == starts && state() == "failed"; }))
        << log_lines() << " " << state() << "\n"
        << manager.process().output();
    // Five starts are one first start and four restarts. The second round shows 4 again and not 8,
    // so service.restart begins the count anew.
    EXPECT_EQ(status().at("restarts"), 4);
    if (starts == 5) {
      ASSERT_TRUE(rpc(manager.socket(), "service.restart", R"({"name":"svc"})").is_object());
    }
  }
  const auto output = manager.process().output();
  EXPECT_NE(output.find("exited with status 1; starting it again in 100 ms, the shortest pause "
                        "allowed (attempt 1)"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("action quitter of service svc was started 5 times within 10 s; not "
                        "started again until the next service.restart"),
            std::string::npos)
      << output;
}

// Neither path can be executed: one does not exist, the other is a text file created without
// execute permission.
TEST_F(ManagerProcess, ScriptThatCannotRunFailsTheService) {
  const auto not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "not a program";
  for (const auto& path : {dir.path() / "missing", not_executable}) {
    start_service({fmt::format(R"({{"name":"ghost","script":"{}"}})", path.string())});
    // Checked without a wait: service.restart still answers with a result, and by then the service
    // is already "failed".
    EXPECT_EQ(state(), "failed") << path;
  }
  EXPECT_NE(manager.process().output().find("cannot run"), std::string::npos);
}

TEST_F(ManagerProcess, SigtermStopsEveryServiceAndRemovesTheSocket) {
  // One action ends at the first SIGTERM, the other ignores it and has to be killed after 200 ms;
  // the manager still has to exit with 0.
  start_service({
      fmt::format(R"({{"name":"one","script":"{}"}})", script("one.sh", "exec sleep 60")),
      fmt::format(R"({{"name":"two","script":"{}","stop_timeout_ms":200}})",
                  script("two.sh", "trap '' TERM\nwhile :; do sleep 0.05; done")),
  });
  ASSERT_TRUE(reaches("running"));
  const auto pid = static_cast<pid_t>(status().at("pid").as_int64());
  manager.process().signal(SIGTERM);
  EXPECT_EQ(manager.process().wait(), 0) << manager.process().output();
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(std::filesystem::exists(manager.socket()));
  EXPECT_EQ(::kill(-pid, 0), -1);  // nothing of its group either
}

// The stop timeout is 60 s and the wait below only 5 s, so the test passes only if the second
// signal cuts the first one's patience short.
TEST_F(ManagerProcess, SecondSigtermDuringShutdownKillsWithoutWaiting) {
  start_service({fmt::format(R"({{"name":"slow","script":"{}","stop_timeout_ms":60000}})",
                             script("slow.sh", "trap '' TERM\nwhile :; do sleep 0.05; done"))});
  ASSERT_TRUE(reaches("running"));
  const auto pid = static_cast<pid_t>(status().at("pid").as_int64());
  manager.process().signal(SIGTERM);
  // The second signal waits until the first is seen in the output, because two pending signals of
  // the same kind can merge into one.
  ASSERT_TRUE(wait_until([&] {
    return manager.process().output().find("stopping every service") != std::string::npos;
  }));
  manager.process().signal(SIGTERM);
  EXPECT_EQ(manager.process().wait(5s), 0) << manager.process().output();
  EXPECT_FALSE(process_exists(pid));
}

// Once the shutdown has begun, each request is refused, on a connection
// opened before it too, and nothing new starts.
TEST_F(ManagerProcess, RequestsDuringTheShutdownAreRefusedOnEveryConnection) {
  // On SIGTERM the script sleeps a second before it exits, which holds the shutdown open while the
  // calls below are made.
  start_service({fmt::format(
      R"({{"name":"lingering","script":"{}"}})",
      script("lingering.sh", "trap 'sleep 1; exit 0' TERM\nwhile :; do sleep 0.05; done"))});
  ASSERT_TRUE(reaches("running"));
  KeptConnection kept(manager.socket());
  // This first call proves that the connection is accepted and in use before the signal is sent.
  ASSERT_TRUE(kept.call("service.status", R"({"name":"svc"})").as_object().contains("result"));
  manager.process().signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] {
    return manager.process().output().find("stopping every service") != std::string::npos;
  }));
  // Reading, stopping, starting and registering are all tried, so a refusal that covered only the
  // changing methods would be noticed.
  const std::pair<std::string_view, std::string_view> calls[] = {
      {"service.restart", R"({"name":"svc"})"},
      {"service.status", R"({"name":"svc"})"},
      {"service.stop", R"({"name":"svc"})"},
      {"action.set", R"({"spec":{"name":"late","script":"/bin/true"}})"},
  };
  for (const auto& [method, params] : calls) {
    const auto reply = kept.call(method, params);
    // A closed connection makes call() return null, which fails here too: the refusal has to
    // arrive as a JSON-RPC error.
    ASSERT_TRUE(reply.is_object() && reply.as_object().contains("error"))
        << method << ": " << json::serialize(reply);
    EXPECT_EQ(reply.at("error").at("code"), -32004) << method;
    EXPECT_EQ(reply.at("error").at("message"),
              "the manager is stopping (received SIGTERM); it serves no more requests")
        << method;
  }
  EXPECT_EQ(manager.process().wait(), 0) << manager.process().output();
  const auto output = manager.process().output();
  std::size_t starts = 0;
  for (auto at = output.find("started (pid"); at != std::string::npos;
       at = output.find("started (pid", at + 1))
    ++starts;
  // Only the start before the signal may be counted; a second would mean that a refused request
  // had started something.
  EXPECT_EQ(starts, 1u) << output;
  // The script ended by itself within its stop timeout, so no kill was needed.
  EXPECT_EQ(output.find("SIGKILL"), std::string::npos) << output;
}

TEST_F(ManagerProcess, RefusesAnotherUidBeforeReadingItsRequest) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t nobody = 65534;
  // Let the other user reach the socket at all; only the peer check stands.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
  std::filesystem::permissions(manager.socket().parent_path(), std::filesystem::perms(0711));
  std::filesystem::permissions(manager.socket(), std::filesystem::perms(0666));

  const std::string body =
      R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"core","service":{"name":"intruder"}}},"id":1})";
  // Built before the fork, so the child has little left to do but change its user and send.
  const std::string bytes = request("POST", "/rpc", body);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the uid is given up, the process may no longer change its gid.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
      ::_exit(10);
    const auto reply = http_exchange(manager.socket(), bytes, 3s);
    if (!reply)
      ::_exit(11);
    ::_exit(reply->rfind("HTTP/1.1 403", 0) == 0 ? 0 : 12);
  }
  int status = 0;
  // Polled with WNOHANG so that a stuck child fails the test and does not hang it.
  ASSERT_TRUE(wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto lookup = rpc(manager.socket(), "service.status", R"({"name":"intruder"})");
  // The lookup has to fail: the refused request must not have stored its service.
  EXPECT_EQ(lookup.at("error").at("code"), -32001);
  EXPECT_NE(manager.process().output().find("refused a connection from uid 65534"),
            std::string::npos);
}

// Each signal gets a fresh directory and process. Status 0 shows that the program handled the
// signal, since wait() reports one killed by it as 128 plus its number, 143 for SIGTERM and 130
// for SIGINT.
TEST(WebInterfacePlaceholder, LogsThatItRunsAndEndsCleanlyOnEitherSignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    TempDir dir;
    ChildWithOutputFile ui({std::string(KELO_ORV_UI_BINARY)}, {}, dir.path() / "ui.out");
    ASSERT_TRUE(wait_until([&] { return ui.output().find("kelo_orv_ui") != std::string::npos; }));
    EXPECT_NE(ui.output().find("  INFO kelo_orv_ui: "), std::string::npos) << ui.output();
    ui.signal(signal);
    EXPECT_EQ(ui.wait(), 0) << signal;
    EXPECT_NE(ui.output().find("kelo_orv_ui stopped"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelo_proc_dev::test_support
