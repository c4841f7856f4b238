// The built kelo_proc_dev across its own restarts: what it was told survives
// SIGTERM and SIGKILL of the manager (also SIGKILL in the middle of its
// writes, again and again), a state file it cannot use is refused to every
// client and kept, and a call whose write fails changes nothing.
#include "manager_support.hpp"
#include <kelo_proc_dev/state_directory.hpp>
#include <kelo_proc_dev/state_file.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace kelo_proc_dev::test_support {
namespace {

namespace json = boost::json;

constexpr std::string_view mark_name = "KELO_PROC_DEV_TEST_MARK";

json::value call(const RunningManager& manager, std::string_view method, std::string_view params) {
  return rpc(manager.socket(), method, params);
}

bool succeeds(const RunningManager& manager, std::string_view method, std::string_view params) {
  const auto reply = call(manager, method, params);
  return reply.is_object() && reply.as_object().contains("result");
}

struct Ending {
  std::string_view title;
  int signal;
  int status;
};

void PrintTo(const Ending& ending, std::ostream* out) {
  *out << ending.title;
}

class ManagerRestart : public ::testing::TestWithParam<Ending> {
 protected:
  void TearDown() override {
    for (const pid_t pid : processes_with_env(mark_name, dir.path().string()))
      ::kill(pid, SIGKILL);
  }
  // Three services over one action: "up" restarted, "down" restarted and
  // stopped, "never" only set.
  void register_services(const RunningManager& manager) {
    const auto script = write_script(dir.path() / "sleeper.sh", "exec sleep 60");
    ASSERT_TRUE(succeeds(manager, "action.set",
                         fmt::format(R"({{"spec":{{"name":"sleeper","script":"{}",)"
                                     R"("env":{{"{}":"{}"}}}}}})",
                                     script.string(), mark_name, dir.path().string())));
    for (const auto* name : {"up", "down", "never"}) {
      ASSERT_TRUE(succeeds(
          manager, "service.set",
          fmt::format(
              R"({{"config":{{"context_name":"core","service":{{"name":"{}","actions":["sleeper"]}}}}}})",
              name)));
    }
    ASSERT_TRUE(succeeds(manager, "service.restart", R"({"name":"up"})"));
    ASSERT_TRUE(succeeds(manager, "service.restart", R"({"name":"down"})"));
    ASSERT_TRUE(service_reaches(manager.socket(), "down", "running"));
    ASSERT_TRUE(succeeds(manager, "service.stop", R"({"name":"down"})"));
    ASSERT_TRUE(service_reaches(manager.socket(), "up", "running"))
        << service_state(manager.socket(), "up");
    ASSERT_TRUE(service_reaches(manager.socket(), "down", "exited"));
  }

  TempDir dir;
};

TEST_P(ManagerRestart, RunningServicesComeBackRunningStoppedOnesStayStopped) {
  const Ending& ending = GetParam();
  pid_t old_pid = 0;
  std::size_t first_output = 0;  // both write to one file
  {
    RunningManager first{dir.path()};
    ASSERT_TRUE(first.ready()) << first.process().output();
    ASSERT_NO_FATAL_FAILURE(register_services(first));
    old_pid = static_cast<pid_t>(service_status(first.socket(), "up").at("pid").as_int64());
    struct stat info {};
    ASSERT_EQ(::stat(first.state_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600);
    first.process().signal(ending.signal);
    EXPECT_EQ(first.process().wait(), ending.status) << first.process().output();
    first_output = first.process().output().size();
  }
  EXPECT_TRUE(wait_until([&] { return !process_exists(old_pid); }, 3s));

  RunningManager second{dir.path()};
  ASSERT_TRUE(second.ready()) << second.process().output();
  ASSERT_TRUE(service_reaches(second.socket(), "up", "running")) << second.process().output();
  const auto new_pid =
      static_cast<pid_t>(service_status(second.socket(), "up").at("pid").as_int64());
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(process_exists(new_pid));
  EXPECT_EQ(service_state(second.socket(), "down"), "exited");
  EXPECT_FALSE(service_status(second.socket(), "down").contains("pid"));
  EXPECT_EQ(service_state(second.socket(), "never"), "created");
  EXPECT_EQ(action_processes(mark_name, dir.path().string()), std::vector<pid_t>{new_pid});
  // Each line says what the start-up did: nothing was stopped just now.
  const auto output = second.process().output().substr(first_output);
  EXPECT_NE(output.find("started 1 service again, as it was wanted started"), std::string::npos)
      << output;
  EXPECT_NE(output.find("service down stays stopped, as the last service.stop for it asked"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("service down stopped"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Endings, ManagerRestart,
                         ::testing::Values(Ending{"Sigterm", SIGTERM, 0},
                                           Ending{"Sigkill", SIGKILL, 128 + SIGKILL}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.title);
                         });

// A state file the manager cannot use: it stays up and answers every
// request with an error of its own that names the file and why, so that a
// client shows the cause (a service manager would only start it again and
// again if it exited); it writes nothing over the file, and once the file
// is moved away a new start takes work again.
TEST(ManagerStateFile, OneThatCannotBeUsedIsRefusedToEveryClientAndKept) {
  const std::string valid =
      R"({"version":1,"actions":[{"spec":{"name":"a","script":"/bin/true"}}],"services":[]})"
      "\n";
  struct Case {
    std::string_view title;
    std::string content;  // nothing: a directory in its place
    std::string_view reason;
  };
  const Case cases[] = {
      {"torn", valid.substr(0, 40), "not valid JSON (incomplete JSON at byte 40 of 40)"},
      {"not JSON", "\x01garbage", "not valid JSON (syntax error at byte 0 of 8)"},
      {"other version", R"({"version":7,"actions":[],"services":[]})",
       "format version 7; this kelo_proc_dev reads versions 1 to 2"},
      {"refused member",
       R"({"version":1,"actions":[{"spec":{"name":"a","script":"/bin/true","stop_signal":"SIGNOPE"}}],"services":[]})",
       R"(actions[0]: spec.stop_signal: unknown signal "SIGNOPE")"},
      {"directory", "", "it is a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    const auto socket = socket_in(dir.path());
    const auto file = manager_files(state_root_in(dir.path()), socket).state_file.string();
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    if (c.content.empty()) {
      std::filesystem::create_directory(file);
    } else {
      std::ofstream(file) << c.content;
    }
    const std::string cause =
        fmt::format("cannot use the state file {}: {}; it is left as it is", file, c.reason);
    {
      RunningManager manager{dir.path()};
      ASSERT_TRUE(manager.ready()) << manager.process().output();
      for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
               {"action.set", R"({"spec":{"name":"b","script":"/bin/true"}})"},
               {"service.status", R"({"name":"b"})"},
               {"service.list", "{}"}}) {
        const auto reply = call(manager, method, params);
        ASSERT_TRUE(reply.is_object() && reply.as_object().contains("error"))
            << method << ": " << json::serialize(reply);
        EXPECT_EQ(reply.at("error").at("code"), -32005) << method;
        const std::string message(reply.at("error").at("message").as_string());
        EXPECT_TRUE(message.starts_with(cause)) << message;
        EXPECT_NE(message.find("move it away to start afresh"), std::string::npos) << message;
      }
      // What an operator runs to see why nothing starts.
      ChildWithOutputFile status({manager_binary(), "--status"}, manager.environment(),
                                 dir.path() / "status.out");
      EXPECT_EQ(status.wait(), 1);
      EXPECT_NE(status.output().find(cause), std::string::npos) << status.output();
      manager.process().signal(SIGTERM);
      EXPECT_EQ(manager.process().wait(), 0);
      EXPECT_NE(manager.process().output().find(cause), std::string::npos)
          << manager.process().output();
    }
    if (c.content.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(file));
    } else {
      EXPECT_EQ(read_file(file), c.content);
    }
    EXPECT_FALSE(std::filesystem::exists(kelo_proc_dev::journal_path(file)));
    // Moved away, the file no longer stops anything: the next start takes work.
    std::filesystem::rename(file, dir.path() / "moved-away");
    RunningManager fresh{dir.path()};
    ASSERT_TRUE(fresh.ready()) << fresh.process().output();
    EXPECT_TRUE(succeeds(fresh, "action.set", R"({"spec":{"name":"b","script":"/bin/true"}})"));
  }
}

// A state kept beside the socket by an earlier version is moved to the state
// directory once, whole, and the move is logged: what it held runs again. A
// move cut short (the new place holds a copy of the old snapshot) is taken
// up; a different state at the new place is a conflict that moves nothing
// and is refused to every client.
TEST(ManagerStateFile, AStateBesideTheSocketIsMovedOnceAndNothingIsLost) {
  struct Case {
    std::string_view title;
    bool snapshot_copied;    // a move cut short after its first copy
    bool other_state_there;  // a state of its own at the new place
  };
  const Case cases[] = {
      {"first start", false, false},
      {"move cut short", true, false},
      {"conflict", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    const auto socket = socket_in(dir.path());
    const auto old_snapshot = socket.string() + ".state.json";
    const auto old_journal = socket.string() + ".state.journal";
    const auto files = manager_files(state_root_in(dir.path()), socket);
    std::filesystem::create_directories(socket.parent_path());
    std::filesystem::permissions(socket.parent_path(), std::filesystem::perms::owner_all);
    const auto script = write_script(dir.path() / "sleeper.sh", "exec sleep 60");
    const std::string snapshot = fmt::format(
        R"({{"version":2,"generation":1,"actions":[{{"spec":{{"name":"a","script":"{}",)"
        R"("env":{{"{}":"{}"}}}}}}],"services":[{{"config":{{"context_name":"core",)"
        R"("service":{{"name":"s","actions":["a"]}}}}}}]}})"
        "\n",
        script.string(), mark_name, dir.path().string());
    const std::string journal =
        "{\"version\":2,\"generation\":1}\n"
        R"({"wanted":{"context":"core","name":"s","wanted":"started"}})"
        "\n";
    std::ofstream(old_snapshot) << snapshot;
    std::ofstream(old_journal) << journal;
    const std::string other = R"({"version":2,"generation":4,"actions":[],"services":[]})"
                              "\n";
    if (c.snapshot_copied || c.other_state_there) {
      std::filesystem::create_directories(files.directory);
      std::ofstream(files.state_file) << (c.other_state_there ? other : snapshot);
    }

    {
      RunningManager manager{dir.path()};
      ASSERT_TRUE(manager.ready()) << manager.process().output();
      const auto output = [&] { return manager.process().output(); };
      if (c.other_state_there) {
        const auto refused = call(manager, "service.status", R"({"name":"s"})");
        EXPECT_EQ(refused.at("error").at("code"), -32005) << json::serialize(refused);
        EXPECT_EQ(std::string(refused.at("error").at("message").as_string()),
                  fmt::format("the state is in two places: {} (where an earlier kelo_proc_dev "
                              "kept it) and {}; nothing is moved: move away the one not wanted, "
                              "then start kelo_proc_dev again",
                              old_snapshot, files.state_file.string()));
        EXPECT_EQ(read_file(old_snapshot), snapshot);
        EXPECT_EQ(read_file(old_journal), journal);
        EXPECT_EQ(read_file(files.state_file), other);
        EXPECT_FALSE(std::filesystem::exists(kelo_proc_dev::journal_path(files.state_file)));
        continue;
      }
      EXPECT_TRUE(service_reaches(manager.socket(), "s", "running")) << output();
      EXPECT_NE(output().find(fmt::format("moved the state from {} to {}, its place from now on",
                                          old_snapshot, files.directory.string())),
                std::string::npos)
          << output();
      EXPECT_FALSE(std::filesystem::exists(old_snapshot));
      EXPECT_FALSE(std::filesystem::exists(old_journal));
      EXPECT_EQ(read_file(files.state_file), snapshot);
      EXPECT_EQ(read_file(kelo_proc_dev::journal_path(files.state_file)), journal);
    }
    // Once moved, a second start has nothing to move.
    RunningManager again{dir.path()};
    ASSERT_TRUE(again.ready()) << again.process().output();
    EXPECT_TRUE(service_reaches(again.socket(), "s", "running"));
    EXPECT_EQ(again.process().output().rfind("moved the state"),
              again.process().output().find("moved the state"));
  }
}

// SIGKILL at a random moment of a stream of action.set calls, a bounded
// number of times: every acknowledged change is there after each kill, and
// a last line cut short by the kill is dropped with a log line.
TEST(ManagerStateFile, EveryAcknowledgedChangeSurvivesSigkillAtAnyMoment) {
  constexpr int rounds = 12;
  constexpr int max_calls_per_round = 400;
  TempDir dir;
  std::set<std::string> acknowledged;
  std::mt19937 random(20261221);
  std::filesystem::path snapshot;
  std::size_t stored_count = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    RunningManager manager{dir.path()};
    ASSERT_TRUE(manager.ready()) << manager.process().output();
    snapshot = manager.state_file();
    const auto journal = journal_path(snapshot);
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 60)(random));
    const pid_t pid = manager.process().pid();
    std::thread killer([pid, delay] {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    });
    for (int i = 0; i < max_calls_per_round; ++i) {
      const auto name = fmt::format("r{}_{}", round, i);
      const auto reply =
          call(manager, "action.set",
               fmt::format(R"({{"spec":{{"name":"{}","script":"/bin/true"}}}})", name));
      if (!reply.is_object() || !reply.as_object().contains("result"))
        break;
      acknowledged.insert(name);
    }
    killer.join();
    EXPECT_EQ(manager.process().wait(), 128 + SIGKILL);
    // What a manager starting now reads holds everything acknowledged.
    kelo_proc_dev::PosixFileOps ops;
    kelo_proc_dev::StateFile file(snapshot, ops);
    const auto loaded = file.load();
    ASSERT_TRUE(loaded) << loaded.error();
    std::set<std::string> stored;
    for (const auto& action : loaded->actions)
      stored.insert(action.spec.name);
    for (const auto& name : acknowledged)
      ASSERT_TRUE(stored.contains(name)) << name << " was acknowledged and is lost";
    // Beyond those, at most the one call whose reply the kill cut off.
    EXPECT_LE(stored.size(), acknowledged.size() + static_cast<std::size_t>(round) + 1);
    stored_count = stored.size();
    // Whether a kill lands inside an append is up to chance (the journal's
    // unit tests cut lines short on purpose); when one does, the next start
    // says that it dropped the line.
    const auto text = read_file(journal);
    if (!text.empty() && text.back() != '\n') {
      RunningManager next{dir.path()};
      ASSERT_TRUE(next.ready()) << next.process().output();
      EXPECT_NE(next.process().output().find(fmt::format("dropped the last {} bytes of {}",
                                                         text.size() - text.rfind('\n') - 1,
                                                         journal.string())),
                std::string::npos)
          << next.process().output();
    }
  }
  RunningManager last{dir.path()};
  ASSERT_TRUE(last.ready()) << last.process().output();
  EXPECT_NE(last.process().output().find(fmt::format("(actions: {}", stored_count)),
            std::string::npos)
      << last.process().output();
}

// The journal as a manager killed in its writes leaves it: a last line cut
// short is dropped with a warning and the rest is kept; a line in the middle
// that is not a change is refused to every client, naming the journal and the line.
TEST(ManagerStateFile, AJournalCutShortIsDroppedAndOneBrokenInTheMiddleIsRefused) {
  for (const bool broken_in_the_middle : {false, true}) {
    SCOPED_TRACE(broken_in_the_middle ? "broken in the middle" : "cut short");
    TempDir dir;
    std::filesystem::path journal;
    {
      RunningManager first{dir.path()};
      ASSERT_TRUE(first.ready()) << first.process().output();
      journal = kelo_proc_dev::journal_path(first.state_file());
      for (const auto* name : {"a", "b"}) {
        ASSERT_TRUE(
            succeeds(first, "action.set",
                     fmt::format(R"({{"spec":{{"name":"{}","script":"/bin/true"}}}})", name)));
      }
      first.process().signal(SIGKILL);
      EXPECT_EQ(first.process().wait(), 128 + SIGKILL);
    }
    const std::string cut = R"({"action":{"spec":{"name":"c","scr)";
    std::string text = read_file(journal);
    if (broken_in_the_middle)
      text.insert(text.find('\n') + 1, cut + "\n");
    else
      text += cut;
    std::ofstream(journal, std::ios::trunc) << text;

    RunningManager second{dir.path()};
    if (broken_in_the_middle) {
      ASSERT_TRUE(second.ready()) << second.process().output();
      const auto refused = call(second, "action.set", R"({"spec":{"name":"d","script":"/x"}})");
      EXPECT_EQ(refused.at("error").at("code"), -32005) << json::serialize(refused);
      second.process().signal(SIGTERM);
      EXPECT_EQ(second.process().wait(), 0);
      EXPECT_NE(second.process().output().find(fmt::format(
                    "its journal {}: line 2: not valid JSON (incomplete JSON at byte {} of {}); "
                    "it is left as it is",
                    journal.string(), cut.size(), cut.size())),
                std::string::npos)
          << second.process().output();
      EXPECT_EQ(read_file(journal), text);
      continue;
    }
    ASSERT_TRUE(second.ready()) << second.process().output();
    EXPECT_NE(second.process().output().find(fmt::format(
                  "WARN kelo_proc_dev: dropped the last {} bytes of {}: a change cut short",
                  cut.size(), journal.string())),
              std::string::npos)
        << second.process().output();
    EXPECT_NE(second.process().output().find("(actions: 2, services: 0)"), std::string::npos)
        << second.process().output();
    // What comes next is not written after the torn bytes.
    ASSERT_TRUE(succeeds(second, "action.set", R"({"spec":{"name":"d","script":"/bin/true"}})"));
    EXPECT_EQ(read_file(journal).find(cut), std::string::npos) << read_file(journal);
  }
}

TEST(ManagerStateFile, ACallWhoseWriteFailsIsRefusedAndChangesNothing) {
  TempDir dir;
  RunningManager manager{dir.path()};
  ASSERT_TRUE(manager.ready()) << manager.process().output();
  // A directory where the file goes: the rename over it fails, for root too.
  const auto file = manager.state_file();
  std::filesystem::create_directories(std::filesystem::path(file) / "in the way");

  const auto refused = call(manager, "action.set", R"({"spec":{"name":"a","script":"/bin/true"}})");
  ASSERT_TRUE(refused.as_object().contains("error")) << json::serialize(refused);
  EXPECT_EQ(refused.at("error").at("code"), -32003);
  EXPECT_EQ(std::string(refused.at("error").at("message").as_string()),
            fmt::format("cannot store the state in {0}: rename {0}.tmp over it: Is a directory "
                        "(os error 21)",
                        file.string()));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  std::filesystem::remove_all(file);
  ASSERT_TRUE(
      succeeds(manager, "service.set",
               R"({"config":{"context_name":"core","service":{"name":"svc","actions":["a"]}}})"));
  // The refused action was never stored.
  const auto restart = call(manager, "service.restart", R"({"name":"svc"})");
  EXPECT_EQ(restart.at("error").at("code"), -32002) << json::serialize(restart);
  EXPECT_EQ(read_file(file).find(R"("spec")"), std::string::npos) << read_file(file);
}

}  // namespace
}  // namespace kelo_proc_dev::test_support
