// The state file: the journal's append against a file system that fails
// at each step in turn, the literal order of its durable steps, the
// journal's replay (a torn last line, stale and unusable journals,
// compaction), and what a manager does with it when a write fails, when it
// starts from a stored state, and at its maxima.
#include "fake_process_control.hpp"
#include "state_support.hpp"
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/manager.hpp>
#include <kelo_proc_dev/state_file.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace kelo_proc_dev {
namespace {

namespace json = boost::json;
using kelo_testing::read_file;
using test_support::append_steps;
using test_support::atomic_steps;
using test_support::concatenated;
using test_support::directory_entries;
using test_support::service_named;
using test_support::spec_of;
using test_support::StepFileOps;

// A state file in a temporary directory, written through a file system that
// records its steps and can be made to fail.
class Journal : public ::testing::Test {
 protected:
  static std::string action_line(std::string name, std::string script) {
    JournalRecord record;
    record.action.emplace();
    record.action->spec = spec_of(std::move(name), std::move(script));
    return encode_record(record);
  }
  // The state as a manager starting now would read it.
  StoredState stored() {
    // Plain file calls and a StateFile of its own: the look at the disk adds nothing to ops.steps,
    // cannot hit a failure set up in ops, and sees nothing that the file under test holds in
    // memory alone.
    PosixFileOps real;
    StateFile fresh(path, real);
    auto loaded = fresh.load();
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : StoredState{};
  }
  static std::vector<std::string> scripts(const StoredState& state) {
    std::vector<std::string> result;
    for (const auto& action : state.actions)
      result.push_back(action.spec.name + "=" + action.spec.script);
    return result;
  }
  // Records an action through `file`, keeping `model` as the manager's memory.
  boost::system::result<void, std::string> set(std::string name, std::string script) {
    const auto line = action_line(name, script);
    // The callback builds the whole state with the change already in it, for when a snapshot is
    // written instead of an append. It works on a copy, so a failed write leaves the model as it
    // was.
    auto recorded = file.record(line, [&] {
      StoredState changed = model;
      apply_record(changed, *decode_record(std::string_view(line).substr(0, line.size() - 1)));
      return changed;
    });
    // Memory follows the disk: the model takes the change once it is recorded. Changing it earlier
    // would let a refused change slip into the next snapshot.
    if (recorded)
      apply_record(model, *decode_record(std::string_view(line).substr(0, line.size() - 1)));
    return recorded;
  }

  kelo_testing::TempDir dir;
  // The order of these members matters: the path is made from the directory, and the file from the
  // path and the file operations, so they must be declared in this order.
  std::filesystem::path path = dir.path() / "state.json";
  StepFileOps ops;
  StateFile file{path, ops};
  StoredState model;
};

TEST_F(Journal, AChangeIsOneFlushedAppendAndTheFirstOneStartsSnapshotAndJournal) {
  ops.max_write = std::numeric_limits<std::size_t>::max();
  ASSERT_TRUE(file.load());
  // No journal yet: the snapshot first, flushed into place, then the journal.
  ASSERT_TRUE(set("a", "/bin/1"));
  // Both files are put in place by the same atomic replacement, so the list of eight steps appears
  // twice, 16 in all. One write per file is what the raised max_write is for.
  EXPECT_EQ(ops.steps, concatenated(atomic_steps, atomic_steps));
  ops.steps.clear();
  ASSERT_TRUE(set("b", "/bin/2"));
  EXPECT_EQ(ops.steps, append_steps);
  EXPECT_EQ(directory_entries(dir.path()),
            (std::vector<std::string>{"state.journal", "state.json"}));
  EXPECT_EQ(scripts(stored()), (std::vector<std::string>{"a=/bin/1", "b=/bin/2"}));
}

TEST_F(Journal, EachFailingStepOfAnAppendLosesNothingAcknowledgedAndTheNextChangeRecovers) {
  for (std::size_t fail_at = 1; fail_at <= append_steps.size(); ++fail_at) {
    for (const bool half : {false, true}) {
      // Four steps, each with and without half of the line written, make eight runs. The half
      // matters for the write step alone; for the other three both runs behave the same.
      SCOPED_TRACE(fmt::format("failing step {} ({}), half written: {}", fail_at,
                               append_steps[fail_at - 1], half));
      kelo_testing::TempDir here;
      // Points the fixture's own path at this run's directory, because stored() reads from that
      // member. The fixture's file object is not used in this test.
      path = here.path() / "state.json";
      StepFileOps step_ops;
      StateFile state_file{path, step_ops};
      ASSERT_TRUE(state_file.load());
      // The same protocol as the fixture's set(), but on this run's file and memory: decode the
      // line once, offer the changed copy, and apply the change after success only.
      const auto record = [&](std::string name, std::string script, StoredState& memory) {
        const auto line = action_line(std::move(name), std::move(script));
        const auto change = *decode_record(std::string_view(line).substr(0, line.size() - 1));
        auto recorded = state_file.record(line, [&] {
          StoredState changed = memory;
          apply_record(changed, change);
          return changed;
        });
        if (recorded)
          apply_record(memory, change);
        return recorded;
      };
      StoredState memory;
      // Puts the snapshot and the journal in place, so that the next change is a plain append of
      // four steps and the failure lands in one of them.
      ASSERT_TRUE(record("a", "/bin/1", memory));
      step_ops.steps.clear();
      step_ops.max_write = std::numeric_limits<std::size_t>::max();
      step_ops.fail_after_half = half;
      // Counted from here, since the first change has already used up many steps with its short
      // writes. With fail_at 3 the third step from now fails, the sync of the append.
      step_ops.fail_at = step_ops.counted() + fail_at;
      const auto failed = record("b", "/bin/2", memory);
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().starts_with(
          fmt::format("cannot store the state in {}: ", journal_path(path).string())))
          << failed.error();
      EXPECT_NE(failed.error().find(" (os error "), std::string::npos) << failed.error();
      // What was acknowledged is there. The refused change is there too when
      // the whole line was written and only its flush or close failed: the
      // call then claims less than it may have done, as when a rename is not
      // known to be durable. Memory never has it, and the next change's
      // snapshot is made from memory.
      const auto after_failure = scripts(stored());
      if (append_steps[fail_at - 1] == "sync" || append_steps[fail_at - 1] == "close") {
        EXPECT_EQ(after_failure, (std::vector<std::string>{"a=/bin/1", "b=/bin/2"}));
      } else {
        EXPECT_EQ(after_failure, std::vector<std::string>{"a=/bin/1"});
      }
      // The journal may end with part of a line: the next change writes a
      // snapshot and a journal instead of appending after it.
      step_ops.fail_at = 0;
      step_ops.steps.clear();
      ASSERT_TRUE(record("c", "/bin/3", memory));
      EXPECT_EQ(step_ops.steps, concatenated(atomic_steps, atomic_steps));
      // The refused "b" is gone even in the runs where its line had reached the journal: both
      // files were replaced from memory, which never held it.
      EXPECT_EQ(scripts(stored()), (std::vector<std::string>{"a=/bin/1", "c=/bin/3"}));
    }
  }
}

TEST_F(Journal, ATornLastLineIsDroppedAndNeverWrittenAfter) {
  ASSERT_TRUE(file.load());
  ASSERT_TRUE(set("a", "/bin/1"));
  ASSERT_TRUE(set("b", "/bin/2"));
  // A manager killed in the middle of its append.
  const auto torn = action_line("c", "/bin/3");
  // Written straight to the file, past the StateFile, and without a final line feed, which is what
  // marks the last line as cut off.
  std::ofstream(file.journal(), std::ios::app) << torn.substr(0, torn.size() / 2);
  StateFile restarted{path, ops};
  const auto loaded = restarted.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(scripts(*loaded), (std::vector<std::string>{"a=/bin/1", "b=/bin/2"}));
  // The next change is not appended after the torn bytes.
  ops.steps.clear();
  const auto line = action_line("d", "/bin/4");
  // The base is the loaded state and not the fixture's model, as in a manager that has just
  // restarted and knows only what the file gave it.
  ASSERT_TRUE(restarted.record(line, [&] {
    StoredState changed = *loaded;
    apply_record(changed, *decode_record(std::string_view(line).substr(0, line.size() - 1)));
    return changed;
  }));
  // An append would begin with "open_append". Beginning with "create" means that a new snapshot is
  // written and the journal with the torn bytes is replaced rather than continued.
  EXPECT_EQ(ops.steps.front(), "create");
  EXPECT_EQ(scripts(stored()), (std::vector<std::string>{"a=/bin/1", "b=/bin/2", "d=/bin/4"}));
}

TEST_F(Journal, UnusableJournalsStopTheLoadAndAStaleOneIsIgnored) {
  ASSERT_TRUE(file.load());
  ASSERT_TRUE(set("a", "/bin/1"));
  ASSERT_TRUE(set("b", "/bin/2"));
  const std::string good = read_file(file.journal());
  const auto header_end = good.find('\n') + 1;
  const std::string header = good.substr(0, header_end);
  const std::string snapshot_text = read_file(path);
  const auto journal = file.journal().string();
  struct Case {
    std::string title;
    std::string journal;
    std::string reason;  // empty: loads, with the snapshot's actions only
  };
  const Case cases[] = {
      {"a line in the middle that is not a record",
       header + "{\"action\":\n" + good.substr(header_end),
       fmt::format("its journal {}: line 2: not valid JSON (incomplete JSON at byte 10 of 10)",
                   journal)},
      {"a header of an unknown version",
       R"({"version":3,"generation":1})"
       "\n",
       fmt::format("its journal {}: line 1: format version 3; this kelo_proc_dev reads versions 1 "
                   "to 2",
                   journal)},
      {"a header of version 1, which kept no journal",
       R"({"version":1,"generation":1})"
       "\n" +
           good.substr(header_end),
       fmt::format("its journal {}: line 1: format version 1, which kept no journal", journal)},
      {"a newer generation than the snapshot's",
       R"({"version":2,"generation":9})"
       "\n",
       fmt::format("its journal {}: generation 9 continues a newer snapshot than this one (1)",
                   journal)},
      {"the wanted state of a service that is not set",
       header + R"({"wanted":{"context":"","name":"nope","wanted":"started"}})"
                "\n",
       fmt::format(R"(its journal {}: line 2: the wanted state of service "nope" in context "", )"
                   "which is not set",
                   journal)},
      {"a stale one, already in the snapshot",
       R"({"version":2,"generation":0})"
       "\n" +
           good.substr(header_end),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::ofstream(file.journal(), std::ios::trunc) << c.journal;
    PosixFileOps real;
    StateFile fresh{path, real};
    const auto loaded = fresh.load();
    if (c.reason.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(scripts(*loaded), std::vector<std::string>{"a=/bin/1"});
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.reason);
    }
    // Loading reads only: both files are as they were.
    EXPECT_EQ(read_file(file.journal()), c.journal);
    EXPECT_EQ(read_file(path), snapshot_text);
  }
}

// Alone, or beside a journal of generation 0 (which a version 1 snapshot
// has): read, and rewritten at the first change rather than journalled
// on, so that an older manager refuses the state rather than miss the
// journal.
TEST_F(Journal, AVersionOneFileIsReadAndRewrittenAtTheFirstChange) {
  struct Case {
    const char* title;
    std::string journal;  // empty: none
    std::vector<std::string> loaded;
  };
  const Case cases[] = {
      {"alone", "", {"a=/bin/1"}},
      {"beside a journal of generation 0",
       R"({"version":2,"generation":0})"
       "\n" +
           action_line("c", "/bin/3"),
       {"a=/bin/1", "c=/bin/3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::filesystem::remove(file.journal());
    std::ofstream(path, std::ios::trunc)
        << R"({"version":1,"actions":[{"spec":{"name":"a","script":"/bin/1"}}],)"
           R"("services":[]})"
        << "\n";
    if (!c.journal.empty())
      std::ofstream(file.journal()) << c.journal;
    StateFile fresh{path, ops};
    const auto loaded = fresh.load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(scripts(*loaded), c.loaded);
    ops.steps.clear();
    const auto line = action_line("b", "/bin/2");
    StoredState changed = *loaded;
    apply_record(changed, *decode_record(std::string_view(line).substr(0, line.size() - 1)));
    ASSERT_TRUE(fresh.record(line, [&] { return changed; }));
    EXPECT_EQ(ops.steps.front(), "create") << "a new snapshot, not an append";
    const auto rewritten = decode_state(read_file(path));
    ASSERT_TRUE(rewritten) << rewritten.error();
    EXPECT_EQ(rewritten->version, state_format_version);
    auto expected = c.loaded;
    expected.push_back("b=/bin/2");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(scripts(*rewritten), expected);
    EXPECT_EQ(scripts(stored()), expected);
  }
}

TEST_F(Journal, ItIsFoldedIntoTheSnapshotOnceItOutgrowsIt) {
  ops.max_write = std::numeric_limits<std::size_t>::max();
  ASSERT_TRUE(file.load());
  const std::string script(1000, 's');
  std::size_t compactions = 0;
  for (int i = 0; i < 300; ++i) {
    // Seven names are replaced over and over with scripts of a little more than 1000 bytes, so the
    // state stays near 7 KB while the lines written add up to over 300 KB. Without compaction the
    // journal would keep growing.
    ASSERT_TRUE(set(fmt::format("a{}", i % 7), fmt::format("{}{}", script, i)));
    ops.steps.clear();
    // The steps were cleared just before, so a step recorded now means that this call rewrote the
    // files, and an empty list means that nothing was due.
    file.compact_if_due([&] { return model; });
    if (!ops.steps.empty()) {
      ++compactions;
      EXPECT_EQ(ops.steps, concatenated(atomic_steps, atomic_steps));
    }
    // The journal may pass the larger of the snapshot's size and the floor by no more than one
    // line: the script's 1000 bytes plus 100 for its number and the JSON around it.
    EXPECT_LE(
        std::filesystem::file_size(file.journal()),
        std::max<std::uintmax_t>(std::filesystem::file_size(path), journal_compaction_floor_bytes) +
            script.size() + 100);
  }
  EXPECT_GE(compactions, 3u);
  // Compared from the actions on, which leaves out the generation: it belongs to the files and the
  // test's model does not follow it.
  EXPECT_EQ(encode_state(stored()).substr(encode_state(stored()).find("\"actions\"")),
            encode_state(model).substr(encode_state(model).find("\"actions\"")));
}

TEST(StateFileLoad, AbsentIsEmptyUnreadableIsRefusedAndLeftoversAreRemoved) {
  kelo_testing::TempDir dir;
  StepFileOps ops;
  StateFile file(dir.path() / "state.json", ops);
  const auto empty = file.load();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->actions.empty() && empty->services.empty());

  // The directory itself is given as the state file. It must be refused, unlike an absent file,
  // which loads as an empty state.
  StateFile directory(dir.path(), ops);
  const auto refused = directory.load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "it is a directory, not a regular file");

  // Both files are replaced through a temporary of their own, so a crash can leave either behind,
  // and one call has to remove the two.
  std::ofstream(temporary_path(file.path())) << "half";
  std::ofstream(temporary_path(file.journal())) << "half";
  file.remove_leftover();
  EXPECT_TRUE(directory_entries(dir.path()).empty());
}

// The manager with a real state file in a temporary directory and a file
// system that can be made to fail.
class ManagerState : public ::testing::Test {
 protected:
  json::value call(std::string_view method, std::string_view params) {
    const auto body =
        fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":1}})", method, params);
    // The body has an id, so it is a request and not a notification; a notification gets no reply,
    // and there would be nothing to dereference.
    return json::parse(*handle_rpc(body, manager));
  }
  bool ok(std::string_view method, std::string_view params) {
    return call(method, params).as_object().contains("result");
  }
  // Folds three outcomes into one text to compare: the state of the service, "error" with the code
  // if the call was refused, such as "error -32001" for an unknown service, or an empty text if
  // the result has no state.
  std::string state_of(std::string_view name) {
    const auto reply = call("service.status", fmt::format(R"({{"name":"{}"}})", name));
    if (!reply.as_object().contains("result"))
      return fmt::format("error {}", json::serialize(reply.at("error").at("code")));
    const auto& result = reply.at("result").as_object();
    return result.contains("state") ? std::string(result.at("state").as_string()) : "";
  }
  // What a manager starting now would read, as text.
  std::string stored() {
    // Read with the plain calls, so the file can be looked at while ops still fails everything, as
    // the test of a stop with a failed write does.
    PosixFileOps real;
    StateFile fresh(file.path(), real);
    const auto loaded = fresh.load();
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? encode_state(*loaded) : "";
  }

  kelo_testing::TempDir dir;
  // The tests of this fixture never run this context, so nothing happens by itself between two
  // calls; a process ends when a test says so through control and then calls reap().
  boost::asio::io_context io;
  test_support::FakeProcessControl control;
  Supervisor supervisor{io.get_executor(), control, "/logs"};
  StepFileOps ops;
  StateFile file{dir.path() / "state.json", ops};
  // Declared last because it is built on the supervisor and on the file; being destroyed first, it
  // never outlives either.
  Manager manager{supervisor, &file};
};

constexpr std::string_view action_a = R"({"spec":{"name":"a","script":"/bin/a"}})";
constexpr std::string_view service_svc =
    R"({"config":{"context_name":"core","service":{"name":"svc","actions":["a"]}}})";

// A change of definitions or a start, that is: a stop goes ahead (below).
TEST_F(ManagerState, AFailedWriteFailsTheCallAndChangesNothing) {
  ASSERT_TRUE(ok("action.set", action_a));
  ASSERT_TRUE(ok("service.set", service_svc));
  ASSERT_TRUE(ok("service.restart", R"({"name":"svc"})"));
  ASSERT_EQ(control.spawned.size(), 1u);
  // The reference for the loop below: the definitions and the wanted state as a new manager would
  // read them. Each refused call has to leave exactly this text.
  const std::string before = stored();

  struct Case {
    std::string_view method;
    std::string_view params;
    std::function<void()> unchanged;
  };
  const Case cases[] = {
      {"action.set", R"({"spec":{"name":"a","script":"/bin/other"}})", [] {}},
      {"action.set", R"({"spec":{"name":"b","script":"/bin/b"}})", [] {}},
      {"service.set",
       R"({"config":{"context_name":"core","service":{"name":"new","actions":["a"]}}})",
       [&] { EXPECT_EQ(state_of("new"), "error -32001"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.params));
    // On for the one call and off again before the checks. A failed append also changes the way of
    // the next write, so the later cases fail while writing a snapshot and name that file.
    ops.fail_all = true;
    const auto reply = call(c.method, c.params);
    ops.fail_all = false;
    ASSERT_TRUE(reply.as_object().contains("error")) << json::serialize(reply);
    EXPECT_EQ(reply.at("error").at("code"), rpc_code::state_not_stored);
    const std::string message(reply.at("error").at("message").as_string());
    // The file named is the one the change went to: the journal, or, after
    // a failed append, the snapshot that replaces it.
    EXPECT_TRUE(
        message.starts_with("cannot store the state in " + file.journal().string() + ": ") ||
        message.starts_with("cannot store the state in " + file.path().string() + ": "))
        << message;
    EXPECT_NE(message.find("(os error "), std::string::npos) << message;
    EXPECT_EQ(stored(), before);
    c.unchanged();
  }
  // What memory held all along reaches the file with the next change.
  ASSERT_TRUE(ok("service.set", service_svc));
  EXPECT_EQ(stored(), before);
  ASSERT_TRUE(ok("service.stop", R"({"name":"svc"})"));
  const auto decoded = decode_state(stored());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->actions.size(), 1u);
  // The replaced script, the action "b" and the service "new" were refused earlier. A snapshot
  // written from memory would show them here if a refused call had left them there.
  EXPECT_EQ(decoded->actions[0].spec.script, "/bin/a");
  ASSERT_EQ(decoded->services.size(), 1u);
  EXPECT_EQ(decoded->services[0].wanted, "stopped");

  // A restart whose write fails starts nothing.
  control.end(control.spawned.size() == 1 ? 1000 : 0, 0);
  // Collects the process ended just before, so that the service has left "stopping" and the
  // restart below has no old process to wait for. What then keeps it from starting is the failed
  // write alone.
  supervisor.reap();
  ops.fail_all = true;
  EXPECT_EQ(call("service.restart", R"({"name":"svc"})").at("error").at("code"),
            rpc_code::state_not_stored);
  ops.fail_all = false;
  EXPECT_EQ(control.spawned.size(), 1u);
  EXPECT_EQ(state_of("svc"), "exited");
}

// A stop is never refused for want of disk: the processes stop, the reply
// is a success, and the wanted state is stored by the next call that
// writes, even one that changes nothing else.
TEST_F(ManagerState, AStopWhoseWriteFailsStopsAndIsStoredLater) {
  ASSERT_TRUE(ok("action.set", action_a));
  ASSERT_TRUE(ok("service.set", service_svc));
  ASSERT_TRUE(ok("service.restart", R"({"name":"svc"})"));
  // Reads the wanted state from disk and not from the manager, so it shows when the two differ.
  const auto wanted = [&] { return decode_state(stored())->services.at(0).wanted; };
  ops.fail_all = true;
  EXPECT_EQ(call("service.stop", R"({"name":"svc"})").at("result"),
            json::parse(R"({"cancelled":1,"ok":true})"));
  EXPECT_TRUE(control.signalled(1000, SIGTERM));
  EXPECT_EQ(state_of("svc"), "stopping");
  // The file is now behind: the process has its SIGTERM while a manager starting at this moment
  // would still read "started". The stop must not be forgotten, or the service would come back
  // after a restart.
  EXPECT_EQ(wanted(), "started");
  EXPECT_EQ(call("action.set", R"({"spec":{"name":"b","script":"/bin/b"}})").at("error").at("code"),
            rpc_code::state_not_stored);
  ops.fail_all = false;
  // The service is already stopping, so this call has nothing left to stop, but it still writes
  // the wanted state that could not be stored before. The single signal counted at the end shows
  // that the process was not signalled again.
  ASSERT_TRUE(ok("service.stop", R"({"name":"svc"})"));
  EXPECT_EQ(wanted(), "stopped");
  EXPECT_EQ(control.signals.size(), 1u);
}

// From the shutdown on every call is refused and starts nothing; a stop
// still kept only in memory gets a last write.
TEST_F(ManagerState, OnceTheShutdownHasBegunEveryCallIsRefused) {
  ASSERT_TRUE(ok("action.set", action_a));
  ASSERT_TRUE(ok("service.set", service_svc));
  ASSERT_TRUE(ok("service.restart", R"({"name":"svc"})"));
  ops.fail_all = true;
  // Succeeds although nothing could be written, which leaves a wanted state in memory alone for
  // the shutdown to store.
  ASSERT_TRUE(ok("service.stop", R"({"name":"svc"})"));
  ops.fail_all = false;
  // The text given here comes back in brackets in each refusal below. Writing works again by now,
  // so the pending "stopped" reaches the file.
  manager.begin_shutdown("received SIGTERM");
  EXPECT_EQ(decode_state(stored())->services.at(0).wanted, "stopped");
  // A status query, which changes nothing, and a method that does not exist get the same -32004,
  // so the shutdown is checked before the method is looked up.
  for (const auto& [method, params] : {
           std::pair{"service.restart", R"({"name":"svc"})"},
           std::pair{"service.status", R"({"name":"svc"})"},
           std::pair{"action.set", R"({"spec":{"name":"b","script":"/bin/b"}})"},
           std::pair{"no.such", "{}"},
       }) {
    const auto reply = call(method, params);
    EXPECT_EQ(reply.at("error"),
              json::parse(R"({"code":-32004,"message":"the manager is stopping (received )"
                          R"(SIGTERM); it serves no more requests"})"))
        << method;
  }
  EXPECT_EQ(control.spawned.size(), 1u);
}

TEST_F(ManagerState, WantedStatesFollowRestartAndStopButNotANewDefinition) {
  ASSERT_TRUE(ok("action.set", action_a));
  ASSERT_TRUE(ok("service.set", service_svc));
  const auto wanted = [&] {
    const auto decoded = decode_state(stored());
    EXPECT_TRUE(decoded);
    return decoded ? decoded->services.at(0).wanted : std::nullopt;
  };
  EXPECT_EQ(wanted(), std::nullopt);
  ASSERT_TRUE(ok("service.restart", R"({"name":"svc"})"));
  EXPECT_EQ(wanted(), "started");
  // Setting the same service again replaces its definition only. If it cleared the wanted state, a
  // service that is running would not be started again by the next manager.
  ASSERT_TRUE(ok("service.set", service_svc));
  EXPECT_EQ(wanted(), "started");
  ASSERT_TRUE(ok("service.stop", R"({"name":"svc"})"));
  EXPECT_EQ(wanted(), "stopped");
  // A refused restart (an action that is not set) changes nothing either.
  ASSERT_TRUE(ok("service.set",
                 R"({"config":{"context_name":"core","service":{"name":"svc","actions":["x"]}}})"));
  // service.set accepts the name of an action that is not set; the restart is what looks it up. It
  // fails before the wanted state is touched, so "stopped" stays.
  EXPECT_EQ(call("service.restart", R"({"name":"svc"})").at("error").at("code"),
            rpc_code::unknown_action);
  EXPECT_EQ(wanted(), "stopped");
}

TEST_F(ManagerState, RestoreRefusesWhatTheCallsWouldHaveRefused) {
  const auto action = [](std::string name, std::optional<std::string> stop_signal = {}) {
    kelo_proc_sdk::ActionSpec spec = spec_of(std::move(name), "/bin/a");
    spec.stop_signal = std::move(stop_signal);
    return kelo_proc_sdk::ActionSetInput{spec, std::nullopt};
  };
  const auto service = [](std::string name, std::optional<std::string> wanted = {}) {
    return StoredService{{"core", service_named(std::move(name))}, std::move(wanted)};
  };
  struct Case {
    StoredState state;
    std::string reason;
  };
  // These states are well formed but hold values that the calls refuse. The reason names the entry
  // by its index, which starts at 0, so the second action is actions[1]. Actions are told apart by
  // name, services by name and context together.
  const Case cases[] = {
      {{1, 1, {action("a"), action("b", "SIGNOPE")}, {}},
       R"(actions[1]: spec.stop_signal: unknown signal "SIGNOPE")"},
      {{1, 1, {action("a"), action("a")}, {}}, R"(actions[1]: a second action named "a")"},
      {{1, 1, {}, {service("")}}, "services[0]: config.service.name: must not be empty"},
      {{1, 1, {}, {service("s", "running")}},
       R"(services[0].wanted: must be "started" or "stopped", not "running")"},
      {{1, 1, {}, {service("s"), service("s")}},
       R"(services[1]: a second service "s" in context "core")"},
  };
  for (const auto& c : cases) {
    // A new manager for each case, so that entries taken before the refused one cannot show up as
    // duplicates in the next case.
    Manager fresh{supervisor, &file};
    const auto restored = fresh.restore(c.state);
    ASSERT_FALSE(restored) << c.reason;
    EXPECT_EQ(restored.error(), c.reason);
  }
}

TEST_F(ManagerState, ResumeStartsWhatWasWantedStartedOnly) {
  StoredState state;
  state.actions.push_back({spec_of("a", "/bin/a"), std::nullopt});
  for (const auto& [name, wanted] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"up", "started"}, {"down", "stopped"}, {"never", std::nullopt}}) {
    kelo_proc_sdk::ServiceDefinition definition = service_named(name);
    definition.actions = kelo_proc_sdk::StringList{"a"};
    state.services.push_back({{"core", definition}, wanted});
  }
  // Wanted started but naming an action that is not there: logged, skipped.
  state.services.push_back({{"core", service_named("broken")}, std::string("started")});
  ASSERT_TRUE(manager.restore(state));
  // Returns the number of services started. Restoring also sets what the others report: "down",
  // wanted stopped, reads as exited although this manager never ran it, and "never", without a
  // wanted state, as created.
  EXPECT_EQ(manager.resume(), 1u);
  EXPECT_EQ(control.spawned, std::vector<std::string>{"a"});
  EXPECT_EQ(state_of("up"), "starting");
  EXPECT_EQ(state_of("down"), "exited");
  EXPECT_EQ(state_of("never"), "created");
  EXPECT_EQ(state_of("broken"), "created");
  // Starting again from the file wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

// What may be stored is bounded, with or without a state file: each bound
// is refused with -32602 naming the member and the bound, at the first
// definition beyond it, and a replacement within it is still taken.
TEST(ManagerMaxima, EachBoundIsRefusedAtTheFirstDefinitionBeyondIt) {
  boost::asio::io_context io;
  test_support::FakeProcessControl control;
  Supervisor supervisor{io.get_executor(), control, "/logs"};
  const auto call = [](Manager& manager, std::string_view method, const std::string& params) {
    const auto body =
        fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":1}})", method, params);
    return json::parse(*handle_rpc(body, manager));
  };
  const auto action = [](const std::string& name, std::size_t script_bytes = 8) {
    return fmt::format(R"({{"spec":{{"name":"{}","script":"/{}"}}}})", name,
                       std::string(script_bytes, 's'));
  };
  const auto service = [](const std::string& name, std::size_t description_bytes = 0) {
    return fmt::format(R"({{"config":{{"context_name":"c","service":{{"name":"{}",)"
                       R"("description":"{}"}}}}}})",
                       name, std::string(description_bytes, 'd'));
  };
  // The size of a definition as the journal stores it, the size bounded.
  const auto action_bytes = [](std::string_view name, std::size_t script_bytes) {
    // Rebuilds the journal's line for an action, with one byte more for its line feed. For "a000"
    // and 60000 that is 4 + 60000 + 44 bytes of JSON + 1 = 60049.
    return fmt::format(R"({{"action":{{"spec":{{"name":"{}","script":"/{}"}}}}}})", name,
                       std::string(script_bytes, 's'))
               .size() +
           1;
  };
  const auto service_bytes = fmt::format(R"({{"service":{{"context_name":"c","service":)"
                                         R"({{"description":"{}","name":"big"}}}}}})",
                                         std::string(max_definition_bytes, 'd'))
                                 .size() +
                             1;
  // Rounded down, so this many definitions fit and one more does not. The names are padded to
  // three digits ("a000", "a001") to keep all of them at the same size, which the division relies
  // on.
  const std::size_t fitting = max_state_bytes / action_bytes("a000", 60000);
  struct Case {
    std::string title;
    std::string method;
    // Definitions stored first, then the one refused.
    std::function<std::string(std::size_t)> nth;
    // Also the index of the definition that is refused, since nth counts from 0. With 0 nothing is
    // stored first and the very first call must fail because of its own size.
    std::size_t accepted;
    std::string message;
  };
  const Case cases[] = {
      {"an action too large", "action.set",
       [&](std::size_t) { return action("big", max_definition_bytes); }, 0,
       fmt::format("Invalid params: spec: the action is {} bytes as stored, more than the {} one "
                   "may be",
                   action_bytes("big", max_definition_bytes), max_definition_bytes)},
      {"a service too large", "service.set",
       [&](std::size_t) { return service("big", max_definition_bytes); }, 0,
       fmt::format("Invalid params: config: the service is {} bytes as stored, more than the {} "
                   "one may be",
                   service_bytes, max_definition_bytes)},
      {"one action too many", "action.set",
       [&](std::size_t i) { return action(fmt::format("a{}", i)); }, max_actions,
       fmt::format("Invalid params: spec.name: a new action would make {} actions, more than the "
                   "{} that may be stored",
                   max_actions + 1, max_actions)},
      {"one service too many", "service.set",
       [&](std::size_t i) { return service(fmt::format("s{}", i)); }, max_services,
       fmt::format("Invalid params: config.service.name: a new service would make {} services, "
                   "more than the {} that may be stored",
                   max_services + 1, max_services)},
      {"a state too large", "action.set",
       [&](std::size_t i) { return action(fmt::format("a{:03}", i), 60000); }, fitting,
       fmt::format("Invalid params: spec: the stored state would grow to {} bytes, more than the "
                   "{} it may be",
                   (fitting + 1) * action_bytes("a000", 60000), max_state_bytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // No state file is passed, so the bounds must hold for what is kept in memory, and each case
    // starts from an empty manager.
    Manager manager{supervisor};
    for (std::size_t i = 0; i < c.accepted; ++i) {
      const auto reply = call(manager, c.method, c.nth(i));
      ASSERT_TRUE(reply.as_object().contains("result")) << i << ": " << json::serialize(reply);
    }
    const auto refused = call(manager, c.method, c.nth(c.accepted));
    ASSERT_TRUE(refused.as_object().contains("error")) << json::serialize(refused);
    EXPECT_EQ(refused.at("error").at("code"), rpc_code::invalid_params);
    EXPECT_EQ(std::string(refused.at("error").at("message").as_string()), c.message);
    // At the bound, replacing what is stored is still taken.
    if (c.accepted > 0) {
      // The same name as the last one accepted, so neither the number nor the size grows. A check
      // that added the new definition without taking off the old one would refuse it. With nothing
      // accepted there is nothing to replace, and the index would wrap around.
      const auto replaced = call(manager, c.method, c.nth(c.accepted - 1));
      EXPECT_TRUE(replaced.as_object().contains("result")) << json::serialize(replaced);
    }
  }
}

}  // namespace
}  // namespace kelo_proc_dev
