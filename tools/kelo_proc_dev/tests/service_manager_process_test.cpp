// The built manager as a service manager and an operator meet it: the socket
// it is handed, readiness reported on NOTIFY_SOCKET, lines in the journal's
// form when its output is the journal, a SIGHUP ignored before the start,
// its own log file, the holder named by a second manager, and the status
// query and version of its command line.
#include "manager_support.hpp"
#include <kelo_proc_dev/state_directory.hpp>
#include <kelo_testing/fake_peer.hpp>
#include <kelo_testing/notify_socket.hpp>

#include <boost/json/parse.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>

namespace kelo_proc_dev::test_support {
namespace {

using kelo_testing::NotifySocket;

const std::regex time_stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");

// A manager's environment on a socket directory of its own.
std::map<std::string, std::string> manager_env(const std::filesystem::path& socket_dir) {
  return {{"KELO_SOCKET_DIR", socket_dir.string()},
          {"XDG_STATE_HOME", (socket_dir / "state").string()},
          {"PATH", "/usr/bin:/bin"}};
}

// Registers service "s" in context "core" with one action running `script`
// and starts it, so that it is wanted started in the state file.
void start_service(const std::filesystem::path& socket, const std::filesystem::path& script) {
  ASSERT_TRUE(rpc(socket, "action.set",
                  fmt::format(R"({{"spec":{{"name":"a","script":"{}"}}}})", script.string()))
                  .as_object()
                  .contains("result"));
  ASSERT_TRUE(rpc(socket, "service.set",
                  R"({"config":{"context_name":"core","service":{"name":"s","actions":["a"]}}})")
                  .as_object()
                  .contains("result"));
  ASSERT_TRUE(rpc(socket, "service.restart", R"({"name":"s"})").as_object().contains("result"));
}

// The datagrams up to the first that starts with `prefix`, that one included.
std::vector<std::string> notes_until(const NotifySocket& notes, std::string_view prefix) {
  std::vector<std::string> received;
  while (auto note = notes.receive(10s)) {
    received.push_back(*note);
    if (note->starts_with(prefix))
      break;
  }
  return received;
}

class ServiceManagerProcess : public ::testing::Test {
 protected:
  ServiceManagerProcess() { std::filesystem::create_directory(sockets); }

  TempDir dir;
  std::filesystem::path sockets = dir.path() / "sockets";
  std::filesystem::path socket = socket_in(sockets);
};

// READY=1 means: the socket accepts and what the state file holds is known.
// So a request sent the moment it arrives is answered, about a service of
// the state file. The programs it starts never see the service manager's
// variable, and SIGTERM is announced as STOPPING=1.
TEST_F(ServiceManagerProcess, ReadyOnceRestoredAndAcceptingThenStopping) {
  const auto env_file = dir.path() / "action.env";
  const auto script = write_script(dir.path() / "sleeper",
                                   fmt::format("env > '{}'\nexec sleep 60", env_file.string()));
  {
    RunningManager first(sockets);
    ASSERT_TRUE(first.ready()) << first.process().output();
    start_service(first.socket(), script);
  }

  const NotifySocket notes((dir.path() / "notify").string());
  ASSERT_TRUE(notes.bound());
  auto env = manager_env(sockets);
  env["NOTIFY_SOCKET"] = notes.name();
  ChildWithOutputFile manager({manager_binary()}, env, dir.path() / "second.out");
  const auto ready = notes.receive(10s);
  ASSERT_TRUE(ready) << manager.output();
  const auto status = rpc(socket, "service.status", R"({"name":"s"})");
  ASSERT_TRUE(status.is_object() && status.as_object().contains("result"))
      << "READY=1 came before the manager could answer: " << boost::json::serialize(status);
  EXPECT_TRUE(ready->starts_with("READY=1\nSTATUS=1 service: core/s ")) << *ready;

  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(env_file); }));
  ASSERT_TRUE(wait_until([&] { return read_file(env_file).find("PATH=") != std::string::npos; }));
  EXPECT_EQ(read_file(env_file).find("NOTIFY_SOCKET"), std::string::npos) << read_file(env_file);

  manager.signal(SIGTERM);
  const auto stopping = notes_until(notes, "STOPPING=1");
  ASSERT_FALSE(stopping.empty());
  EXPECT_EQ(stopping.back(), "STOPPING=1\nSTATUS=stopping every service");
  EXPECT_EQ(manager.wait(), 0) << manager.output();
}

// The journal stamps time and reads the priority off "<N>"; the usual line
// is kept wherever the variable names another file than standard output.
TEST_F(ServiceManagerProcess, JournalFormOnlyWhenStandardOutputIsTheJournal) {
  struct Case {
    std::string name;
    bool names_output;
    bool journal_form;
  };
  const Case cases[] = {
      {"journal", true, true},
      {"elsewhere", false, false},
  };
  for (const Case& c : cases) {
    const auto case_sockets = dir.path() / c.name;
    const auto output = dir.path() / (c.name + ".out");
    std::ofstream(output).close();
    struct stat file {};
    ASSERT_EQ(::stat((c.names_output ? output : dir.path()).c_str(), &file), 0);
    auto env = manager_env(case_sockets);
    env["JOURNAL_STREAM"] = fmt::format("{}:{}", file.st_dev, file.st_ino);
    ChildWithOutputFile manager({manager_binary(), "--no-state"}, env, output);
    ASSERT_TRUE(wait_until([&] { return answers(socket_in(case_sockets)); })) << manager.output();
    manager.signal(SIGTERM);
    ASSERT_EQ(manager.wait(), 0) << manager.output();

    const auto lines = kelo_testing::lines_of(manager.output());
    ASSERT_GE(lines.size(), 3u) << c.name;
    for (const std::string& line : lines) {
      const bool prefixed = std::regex_match(line, std::regex(R"(<[2-7]>[^<].*)"));
      EXPECT_EQ(prefixed, c.journal_form) << c.name << ": " << line;
      EXPECT_EQ(std::regex_search(line, time_stamp), !c.journal_form) << c.name << ": " << line;
      if (c.journal_form) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      }
    }
    if (c.journal_form) {
      EXPECT_NE(manager.output().find("<6>kelo_proc_dev listening on "), std::string::npos);
      EXPECT_NE(manager.output().find("<6>kelo_proc_dev stopped\n"), std::string::npos);
    }
  }
}

// nohup, or `trap '' HUP` before exec: the terminal's hang-up is not for the
// manager, which goes on serving until it is told to stop.
TEST_F(ServiceManagerProcess, AHangupIgnoredAtTheStartStaysIgnored) {
  ChildWithOutputFile manager(
      {"/bin/sh", "-c", R"(trap '' HUP; exec "$0" "$@")", manager_binary(), "--no-state"},
      manager_env(sockets), dir.path() / "manager.out");
  ASSERT_TRUE(wait_until([&] { return answers(socket); })) << manager.output();
  EXPECT_NE(manager.output().find("SIGHUP was ignored when it started; it stays ignored"),
            std::string::npos)
      << manager.output();
  manager.signal(SIGHUP);
  // An ignored signal is dropped when it is sent: a request answered after
  // it shows that it changed nothing.
  EXPECT_TRUE(answers(socket)) << manager.output();
  EXPECT_EQ(manager.output().find("received SIGHUP"), std::string::npos) << manager.output();
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0) << manager.output();
}

// Its own lines go to the file, with their time and without colour even
// where NO_COLOR is unset; a file that cannot be used stops the start.
TEST_F(ServiceManagerProcess, OwnLogFile) {
  const auto log = dir.path() / "manager.log";
  std::ofstream(log) << "an earlier line\n";
  ChildWithOutputFile manager({manager_binary(), "--no-state", "--log-file", log.string()},
                              manager_env(sockets), dir.path() / "manager.out");
  ASSERT_TRUE(wait_until([&] { return answers(socket); })) << manager.output();
  manager.signal(SIGTERM);
  ASSERT_EQ(manager.wait(), 0) << manager.output();
  EXPECT_EQ(manager.output(), "") << "nothing on standard output";
  const auto lines = kelo_testing::lines_of(read_file(log));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "an earlier line");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], time_stamp)) << lines[i];
    EXPECT_EQ(lines[i].find('\x1b'), std::string::npos) << lines[i];
  }
  EXPECT_TRUE(lines.back().ends_with(" INFO kelo_proc_dev: kelo_proc_dev stopped")) << lines.back();

  const auto not_a_directory = dir.path() / "not_a_directory";
  std::ofstream(not_a_directory) << "a file";
  const auto unusable = not_a_directory / "manager.log";
  ChildWithOutputFile refused({manager_binary(), "--no-state", "--log-file", unusable.string()},
                              manager_env(sockets), dir.path() / "refused.out");
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(refused.output(),
            fmt::format("kelo_proc_dev: refusing the log file's directory {}: {} is a regular "
                        "file, not a directory\n",
                        not_a_directory.string(), not_a_directory.string()));
}

// systemd-socket-activate stands in for systemd: it binds the socket, waits
// for the first connection and execs the manager with the socket as
// descriptor 3. The manager serves that socket (its lock beside it, its
// state in the state directory under that socket's name), kelo_orv --start and --stop work
// through it, and at its end the socket, not the manager's own, stays.
TEST_F(ServiceManagerProcess, ServesTheSocketItIsHanded) {
  const std::filesystem::path activate = "/usr/bin/systemd-socket-activate";
  if (!std::filesystem::exists(activate))
    GTEST_SKIP() << activate << " is not installed (scripts/setup.sh ci installs systemd)";
  const auto home = dir.path() / "home";
  const auto passed = dir.path() / "passed";
  std::filesystem::create_directory(home);
  std::filesystem::create_directory(passed);
  std::filesystem::permissions(passed, std::filesystem::perms::owner_all);
  const auto passed_socket = passed / "rpc.sock";
  ChildWithOutputFile manager(
      {activate.string(), "-l", passed_socket.string(), "-E", "NO_COLOR=1", manager_binary()},
      {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}, dir.path() / "manager.out");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(passed_socket); }))
      << manager.output();

  const auto kelo_orv = [&](const std::string& flag) {
    ChildWithOutputFile command({program_binary("kelo_orv", KELO_ORV_BINARY), flag},
                                {{"KELO_PROC_SOCKET", passed_socket.string()},
                                 {"HOME", home.string()},
                                 {"PATH", "/usr/bin:/bin"}},
                                dir.path() / ("kelo_orv" + flag + ".out"));
    return std::pair{command.wait(40s), command.output()};
  };
  const auto [started, start_output] = kelo_orv("--start");
  ASSERT_EQ(started, 0) << start_output << manager.output();
  EXPECT_NE(manager.output().find(fmt::format(
                "kelo_proc_dev listening on {} (the socket passed by the service manager)",
                passed_socket.string())),
            std::string::npos)
      << manager.output();
  // The socket's directory holds the socket and its lock only; what must
  // outlive a logout is in the state directory that HOME gives.
  EXPECT_EQ(directory_entries(passed), (std::vector<std::string>{"rpc.sock", "rpc.sock.lock"}));
  const auto files = manager_files(home / ".local" / "state" / "kelo_proc_dev", passed_socket);
  EXPECT_TRUE(std::filesystem::exists(files.state_file)) << files.state_file;
  EXPECT_TRUE(std::filesystem::exists(files.log_dir / "kelo_orv.log")) << files.log_dir;
  EXPECT_FALSE(std::filesystem::exists(home / "kelo" / "var" / "sockets" / "kelo_proc"))
      << "nothing goes where HOME alone would put it";
  const auto [stopped, stop_output] = kelo_orv("--stop");
  EXPECT_EQ(stopped, 0) << stop_output << manager.output();

  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0) << manager.output();
  EXPECT_TRUE(std::filesystem::exists(passed_socket)) << "the service manager's socket was removed";
  EXPECT_FALSE(std::filesystem::exists(passed_socket.string() + ".lock"));
}

// A terminal, as a person sees it: its master end, read with a deadline.
class Terminal {
 public:
  Terminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
      name_ = ::ptsname(master_);
  }
  ~Terminal() {
    if (master_ >= 0)
      ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  [[nodiscard]] const std::string& name() const { return name_; }
  // What has reached the terminal until `text` has, or the time is up.
  std::string read_until(std::string_view text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      char buffer[4096];
      const auto n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0)
        break;  // EIO once every writer has closed it
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
    return seen_;
  }

 private:
  int master_;
  std::string name_;
  std::string seen_;
};

// Colour is for a terminal: a file (nohup.out, `> file`) gets plain lines
// whatever NO_COLOR says, and NO_COLOR turns it off on a terminal too.
TEST_F(ServiceManagerProcess, ColourOnlyOnATerminalAndWithoutNoColor) {
  struct Case {
    const char* title;
    bool terminal;
    std::optional<std::string> no_color;
    bool coloured;
  };
  const Case cases[] = {
      {"terminal", true, std::nullopt, true},
      {"terminal with NO_COLOR", true, "1", false},
      {"file", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Terminal terminal;
    ASSERT_FALSE(terminal.name().empty()) << "no pseudo-terminal";
    auto env = manager_env(sockets);
    if (c.no_color)
      env["NO_COLOR"] = *c.no_color;
    const std::filesystem::path output =
        c.terminal ? std::filesystem::path(terminal.name()) : dir.path() / "plain.out";
    ChildWithOutputFile manager({manager_binary(), "--no-state"}, env, output);
    // A terminal's slave is not read back like a file: its lines come from
    // the master.
    const auto seen = [&] {
      return c.terminal ? terminal.read_until("kelo_proc_dev stopped", 0s) : manager.output();
    };
    ASSERT_TRUE(wait_until([&] { return answers(socket); })) << seen();
    manager.signal(SIGTERM);
    EXPECT_EQ(manager.wait(), 0) << seen();
    const std::string lines =
        c.terminal ? terminal.read_until("kelo_proc_dev stopped") : manager.output();
    ASSERT_NE(lines.find("kelo_proc_dev stopped"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("\x1b[") != std::string::npos, c.coloured) << lines;
  }
}

// A state file the manager cannot use is what kelo_orv --start reports, so
// that the operator sees the cause where the start failed.
TEST_F(ServiceManagerProcess, KeloOrvStartShowsWhyTheStateCannotBeUsed) {
  const auto files = manager_files(sockets / "state" / "kelo_proc_dev", socket);
  std::filesystem::create_directories(files.directory);
  std::ofstream(files.state_file) << "not json";
  ChildWithOutputFile manager({manager_binary()}, manager_env(sockets), dir.path() / "m.out");
  ASSERT_TRUE(wait_until([&] { return answers(socket); })) << manager.output();
  ChildWithOutputFile start({program_binary("kelo_orv", KELO_ORV_BINARY), "--start"},
                            {{"KELO_PROC_SOCKET", socket.string()},
                             {"HOME", dir.path().string()},
                             {"PATH", "/usr/bin:/bin"}},
                            dir.path() / "start.out");
  EXPECT_EQ(start.wait(), 1);
  EXPECT_NE(start.output().find(fmt::format("RPC error -32005: cannot use the state file {}: not "
                                            "valid JSON",
                                            files.state_file.string())),
            std::string::npos)
      << start.output();
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0) << manager.output();
  EXPECT_EQ(read_file(files.state_file), "not json");
}

// A socket unit enabled beside a manager started by hand binds a socket of
// its own at the path (systemd-socket-activate stands in for systemd). The
// one started by hand says so; the one started for the next client meets
// the lock, answers that client with the reason and exits with 5; and the
// one started by hand, stopped, leaves the unit's socket where it is.
TEST_F(ServiceManagerProcess, ASocketUnitBesideAManagerStartedByHand) {
  const std::filesystem::path activate = "/usr/bin/systemd-socket-activate";
  if (!std::filesystem::exists(activate))
    GTEST_SKIP() << activate << " is not installed (scripts/setup.sh ci installs systemd)";
  const auto inode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
  };
  ChildWithOutputFile by_hand({manager_binary(), "--no-state"}, manager_env(sockets),
                              dir.path() / "by_hand.out");
  ASSERT_TRUE(wait_until([&] { return answers(socket); })) << by_hand.output();
  const auto hand_socket = inode_of(socket);
  // It hands on only the variables named with -E.
  ChildWithOutputFile unit({activate.string(), "-l", socket.string(), "-E",
                            "XDG_STATE_HOME=" + manager_env(sockets).at("XDG_STATE_HOME"),
                            manager_binary(), "--no-state"},
                           manager_env(sockets), dir.path() / "unit.out");
  ASSERT_TRUE(wait_until([&] {
    const auto now = inode_of(socket);
    return now != 0 && now != hand_socket;
  })) << unit.output();
  const auto unit_socket = inode_of(socket);
  const auto taken = fmt::format(
      "the socket path {} names another socket now: no new client reaches this manager (pid {})",
      socket.string(), by_hand.pid());
  EXPECT_TRUE(wait_until([&] { return by_hand.output().find(taken) != std::string::npos; }, 5s))
      << by_hand.output();

  const auto reply = rpc(socket, "service.status", R"({"name":"-"})");
  ASSERT_TRUE(reply.is_object() && reply.as_object().contains("error")) << unit.output();
  const auto& error = reply.at("error").as_object();
  EXPECT_EQ(error.at("code"), -32004);
  EXPECT_EQ(std::string_view(error.at("message").as_string()),
            fmt::format("another kelo_proc_dev (pid {0}) holds {1}.lock, started by hand perhaps; "
                        "not starting a second one: stop it (kill {0}), then restart the socket "
                        "unit (systemctl --user restart kelo_proc_dev.socket)",
                        by_hand.pid(), socket.string()));
  EXPECT_EQ(unit.wait(), 5) << unit.output();

  by_hand.signal(SIGTERM);
  EXPECT_EQ(by_hand.wait(), 0) << by_hand.output();
  EXPECT_EQ(inode_of(socket), unit_socket)
      << "the manager started by hand removed the unit's socket";
  EXPECT_NE(by_hand.output().find(fmt::format("left {} in place", socket.string())),
            std::string::npos)
      << by_hand.output();
}

// A second manager on the same path says who holds the lock and what to do,
// with the status that the service unit does not restart on.
TEST_F(ServiceManagerProcess, ASecondManagerNamesTheHolder) {
  RunningManager first(sockets, {"--no-state"});
  ASSERT_TRUE(first.ready()) << first.process().output();
  ChildWithOutputFile second({manager_binary(), "--no-state"}, manager_env(sockets),
                             dir.path() / "second.out");
  EXPECT_EQ(second.wait(), 5);
  EXPECT_NE(second.output().find(fmt::format(
                "another kelo_proc_dev (pid {0}) holds {1}.lock; not starting a second one: use "
                "that one, or stop it first (kill {0}), or choose another --socket",
                first.process().pid(), socket.string())),
            std::string::npos)
      << second.output();
}

// A manager whose socket file is removed says so once, as an error, and
// still stops cleanly.
TEST_F(ServiceManagerProcess, ARemovedSocketIsReportedOnce) {
  RunningManager manager(sockets, {"--no-state"});
  ASSERT_TRUE(manager.ready()) << manager.process().output();
  std::filesystem::remove(socket);
  const auto line =
      fmt::format("the socket path {} was removed: no new client reaches this manager (pid {})",
                  socket.string(), manager.process().pid());
  EXPECT_TRUE(
      wait_until([&] { return manager.process().output().find(line) != std::string::npos; }, 5s))
      << manager.process().output();
  manager.process().signal(SIGTERM);
  EXPECT_EQ(manager.process().wait(), 0);
  const auto output = manager.process().output();
  EXPECT_EQ(output.find(line), output.rfind(line)) << output;
}

// What a script of an operator sees: the exit statuses of systemctl
// is-active, from the installed program alone.
TEST_F(ServiceManagerProcess, StatusQueryAndVersion) {
  const auto run = [&](std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), manager_binary());
    ChildWithOutputFile query(args, manager_env(sockets), dir.path() / (name + ".out"));
    const auto status = query.wait();
    return std::pair{status, query.output()};
  };
  EXPECT_EQ(run({"--version"}, "version"),
            (std::pair{std::optional(0), std::string("kelo_proc_dev 0.5.0\n")}));
  EXPECT_EQ(
      run({"--stauts"}, "mistyped"),
      (std::pair{std::optional(2), std::string("The following argument was not expected: --stauts\n"
                                               "Did you mean --status?\n"
                                               "Run with --help for more information.\n")}));

  const auto [unreachable, unreachable_text] = run({"--status"}, "unreachable");
  EXPECT_EQ(unreachable, 1);
  EXPECT_TRUE(unreachable_text.starts_with(
      fmt::format("kelo_proc_dev: cannot reach the manager on {}: ", socket.string())))
      << unreachable_text;

  // Another user's socket in its place: refused, and asked nothing.
  if (::geteuid() == 0) {
    std::filesystem::create_directories(socket.parent_path());
    kelo_testing::FakePeer impostor(socket.string(), kelo_testing::always(200, "{}"),
                                    {.listen_as = 65534});
    const auto [refused, refused_text] = run({"--status"}, "impostor");
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(refused_text,
              fmt::format("kelo_proc_dev: cannot reach the manager on {0}: Connection error: "
                          "Failed to connect to {0}: it is served by uid 65534, neither this user "
                          "(uid 0) nor root, so nothing is sent to it; set KELO_PROC_SOCKET to "
                          "your own process manager's socket\n",
                          socket.string()));
    impostor.stop();
    for (const auto& connection : impostor.wait_for(impostor.accepted()))
      EXPECT_EQ(connection.received, "");
  }

  RunningManager manager(sockets, {"--no-state"});
  ASSERT_TRUE(manager.ready()) << manager.process().output();
  EXPECT_EQ(run({"--status"}, "empty"),
            (std::pair{std::optional(3), std::string("no services\n")}));
  start_service(socket, write_script(dir.path() / "sleeper", "exec sleep 60"));
  ASSERT_TRUE(service_reaches(socket, "s", "running"));
  const auto pid = service_status(socket, "s").at("pid").as_int64();
  // Each action below its service, with its pid, uptime and restarts.
  const auto [named, named_text] = run({"--status", "s"}, "running");
  EXPECT_EQ(named, 0);
  EXPECT_TRUE(std::regex_match(
      named_text,
      std::regex(fmt::format(
          "s: running \\(pid {0}\\)\n  a: running, pid {0}, uptime 00:0\\d, restarts 0\n", pid))))
      << named_text;
  const auto [listed, table] = run({"--status"}, "table");
  EXPECT_EQ(listed, 0);
  EXPECT_TRUE(std::regex_match(
      table, std::regex(fmt::format("SERVICE  CONTEXT  STATE    PIDS +UPTIME  RESTARTS\n"
                                    "s        core     running  {0}\n"
                                    "  a               running  {0} +00:0\\d   0\n",
                                    pid))))
      << table;
  EXPECT_EQ(run({"--status", "other"}, "unknown"),
            (std::pair{std::optional(4), std::string("kelo_proc_dev: no service named other\n")}));
  ASSERT_TRUE(rpc(socket, "service.stop", R"({"name":"s"})").as_object().contains("result"));
  ASSERT_TRUE(service_reaches(socket, "s", "exited"));
  EXPECT_EQ(
      run({"--status", "s"}, "stopped"),
      (std::pair{std::optional(3),
                 std::string("s: exited (no process)\n  a: stopped, no process, restarts 0\n")}));
}

// Right after a restart a service is "starting" for its stability period:
// --wait asks again until it is past that, or until the time is up, and
// the last answer gives the status. --logs prints the last lines of each
// action's log, and with --follow what comes next, until SIGTERM.
TEST_F(ServiceManagerProcess, StatusWaitsPastStartingAndLogsFollow) {
  const auto query = [&](std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), manager_binary());
    return std::make_unique<ChildWithOutputFile>(args, manager_env(sockets),
                                                 dir.path() / (name + ".out"));
  };
  RunningManager manager(sockets, {"--no-state"});
  ASSERT_TRUE(manager.ready()) << manager.process().output();
  const auto ticker = write_script(dir.path() / "ticker", R"(echo first
echo second
i=0; while :; do i=$((i+1)); echo "tick $i"; sleep 0.05; done)");
  const auto quiet = write_script(dir.path() / "quiet", "echo only line\nexec sleep 60");
  for (const auto& [name, script] : {std::pair{"ticker", ticker}, std::pair{"quiet", quiet}}) {
    ASSERT_TRUE(rpc(socket, "action.set",
                    fmt::format(R"({{"spec":{{"name":"{}","script":"{}",)"
                                R"("retry_policy":{{"stability_period_ms":1500}}}}}})",
                                name, script.string()))
                    .as_object()
                    .contains("result"));
  }
  ASSERT_TRUE(
      rpc(socket, "service.set",
          R"({"config":{"context_name":"core","service":{"name":"s","actions":["ticker","quiet"]}}})")
          .as_object()
          .contains("result"));
  ASSERT_TRUE(rpc(socket, "service.restart", R"({"name":"s"})").as_object().contains("result"));

  auto short_wait = query({"--status", "s", "--wait", "1"}, "short");
  EXPECT_EQ(short_wait->wait(), 3);
  EXPECT_TRUE(short_wait->output().starts_with("s: starting (pids ")) << short_wait->output();
  auto long_wait = query({"--status", "s", "--wait", "10"}, "long");
  EXPECT_EQ(long_wait->wait(), 0);
  EXPECT_TRUE(long_wait->output().starts_with("s: running (pids ")) << long_wait->output();

  auto lines = query({"--logs", "s", "--lines", "1"}, "lines");
  EXPECT_EQ(lines->wait(), 0);
  EXPECT_TRUE(
      std::regex_match(lines->output(), std::regex("ticker \\| tick \\d+\nquiet \\| only line\n")))
      << lines->output();
  auto unknown = query({"--logs", "other"}, "unknown");
  EXPECT_EQ(unknown->wait(), 4);
  EXPECT_EQ(unknown->output(), "kelo_proc_dev: no service named other\n");

  auto follow = query({"--logs", "s", "--follow"}, "follow");
  ASSERT_TRUE(wait_until([&] {
    return follow->output().find("quiet | only line") != std::string::npos;
  })) << follow->output();
  const auto last_tick = [&] {
    const auto text = follow->output();
    const auto at = text.rfind("ticker | tick ");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + 14));
  };
  const int seen = last_tick();
  EXPECT_TRUE(wait_until([&] { return last_tick() > seen + 2; })) << follow->output();
  follow->signal(SIGTERM);
  EXPECT_EQ(follow->wait(), 0);
}

}  // namespace
}  // namespace kelo_proc_dev::test_support
