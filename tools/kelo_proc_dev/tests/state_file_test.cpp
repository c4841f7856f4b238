// The state file: its atomic replacement against a file system that fails
// at each step in turn, its text, and what a manager does with it when a
// write fails or when it starts from a stored state.
#include "fake_process_control.hpp"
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
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kelo_proc_dev {
namespace {

namespace json = boost::json;
using boost::system::error_code;

kelo_proc_sdk::ActionSpec spec_of(std::string name, std::string script) {
  kelo_proc_sdk::ActionSpec spec;
  spec.name = std::move(name);
  spec.script = std::move(script);
  return spec;
}

kelo_proc_sdk::ServiceDefinition service_named(std::string name) {
  kelo_proc_sdk::ServiceDefinition definition;
  definition.name = std::move(name);
  return definition;
}

error_code os_error(int value) {
  return {value, boost::system::system_category()};
}

// The real calls, with a record of the steps taken, a step that fails, and
// writes cut short to a few bytes each.
class StepFileOps final : public FileOps {
 public:
  boost::system::result<int> create_new(const std::filesystem::path& path) override {
    if (auto failed = step("create", ENOSPC))
      return failed;
    return real.create_new(path);
  }
  boost::system::result<std::size_t> write(int fd, std::string_view bytes) override {
    if (auto failed = step("write", ENOSPC))
      return failed;
    return real.write(fd, bytes.substr(0, std::min(bytes.size(), max_write)));
  }
  error_code sync(int fd) override {
    if (auto failed = step("sync", EIO))
      return failed;
    return real.sync(fd);
  }
  error_code close(int fd) override {
    // The descriptor is closed either way, as close(2) does.
    const auto closed = real.close(fd);
    if (auto failed = step("close", EIO))
      return failed;
    return closed;
  }
  error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto failed = step("rename", EROFS))
      return failed;
    return real.rename(from, to);
  }
  boost::system::result<int> open_directory(const std::filesystem::path& path) override {
    if (auto failed = step("open_directory", EMFILE))
      return failed;
    return real.open_directory(path);
  }
  error_code remove(const std::filesystem::path& path) override {
    steps.emplace_back("remove");
    return real.remove(path);
  }

  std::vector<std::string> steps;  // every step taken, "remove" included
  std::size_t fail_at = 0;         // the counted step to fail (1-based); 0: none
  bool fail_all = false;
  std::size_t max_write = 7;

 private:
  error_code step(const char* name, int error) {
    steps.emplace_back(name);
    ++counted_;
    if (fail_all || counted_ == fail_at)
      return os_error(error);
    return {};
  }

  PosixFileOps real;
  std::size_t counted_ = 0;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> directory_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, EachFailingStepLeavesTheOldFileOrTheNewOneAndNoTemporary) {
  const std::string old_text = "old state\n";
  const std::string new_text(100, 'n');
  for (const bool had_file : {true, false}) {
    // A run that fails nowhere shows the steps there are.
    std::vector<std::string> all_steps;
    {
      kelo_testing::TempDir dir;
      StepFileOps ops;
      ASSERT_TRUE(write_atomically(ops, dir.path() / "state.json", new_text));
      all_steps = ops.steps;
    }
    const auto rename_at = std::find(all_steps.begin(), all_steps.end(), "rename");
    ASSERT_NE(rename_at, all_steps.end());
    const auto renamed_after = static_cast<std::size_t>(rename_at - all_steps.begin()) + 1;
    for (std::size_t fail_at = 1; fail_at <= all_steps.size(); ++fail_at) {
      if (all_steps[fail_at - 1] == "close" && fail_at > renamed_after)
        continue;  // the directory's close: its failure is of no consequence
      SCOPED_TRACE(fmt::format("had a file: {}, failing step {} ({})", had_file, fail_at,
                               all_steps[fail_at - 1]));
      kelo_testing::TempDir dir;
      const auto path = dir.path() / "state.json";
      if (had_file)
        std::ofstream(path) << old_text;
      StepFileOps ops;
      ops.fail_at = fail_at;
      const auto written = write_atomically(ops, path, new_text);
      ASSERT_FALSE(written);
      EXPECT_NE(written.error().find(path.string()), std::string::npos) << written.error();
      EXPECT_NE(written.error().find(" (os error "), std::string::npos) << written.error();
      if (fail_at <= renamed_after) {
        EXPECT_EQ(directory_entries(dir.path()),
                  had_file ? std::vector<std::string>{"state.json"} : std::vector<std::string>{});
        if (had_file) {
          EXPECT_EQ(read_file(path), old_text);
        }
      } else {
        // Renamed, the directory not flushed: the new state may or may not
        // survive a crash, so the call is told that it was not stored.
        EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"state.json"});
        EXPECT_EQ(read_file(path), new_text);
      }
    }
  }
}

TEST(AtomicWrite, ErrorNamesTheFileTheStepAndTheSystemsText) {
  kelo_testing::TempDir dir;
  const auto path = dir.path() / "state.json";
  StepFileOps ops;
  ops.fail_at = 2;  // the first write
  const auto written = write_atomically(ops, path, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), fmt::format("cannot store the state in {}: write: No space left on "
                                         "device (os error 28)",
                                         path.string()));
}

TEST(AtomicWrite, ShortWritesStillWriteEverythingAndTheFileIsTheOwnersOnly) {
  kelo_testing::TempDir dir;
  const auto path = dir.path() / "state.json";
  std::string text;
  for (int i = 0; i < 1000; ++i)
    text += fmt::format("{} ", i);
  StepFileOps ops;
  ops.max_write = 3;
  ASSERT_TRUE(write_atomically(ops, path, text));
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(AtomicWrite, AWriteThatMakesNoProgressFailsInsteadOfSpinning) {
  kelo_testing::TempDir dir;
  StepFileOps ops;
  ops.max_write = 0;
  const auto written = write_atomically(ops, dir.path() / "state.json", "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error 5)"), std::string::npos) << written.error();
  EXPECT_TRUE(directory_entries(dir.path()).empty());
}

TEST(StateText, RefusedTextsNameTheReason) {
  StoredState state;
  state.actions.push_back({spec_of("a", "/bin/true"), std::nullopt});
  const std::string valid = encode_state(state);
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {valid.substr(0, valid.size() / 2),
       fmt::format("not valid JSON (incomplete JSON at byte {} of {})", valid.size() / 2,
                   valid.size() / 2)},
      {"", "not valid JSON (incomplete JSON at byte 0 of 0)"},
      {"{} trailing", "not valid JSON (extra data at byte 3 of 11)"},
      {"[]", "not a JSON object"},
      {R"({"actions":[],"services":[]})", R"(no integer "version" member)"},
      {R"({"version":"1","actions":[],"services":[]})", R"(no integer "version" member)"},
      {R"({"version":2,"actions":[],"services":[]})",
       "format version 2; this kelo_proc_dev reads version 1"},
      {R"({"version":1,"services":[]})", "actions: missing required member"},
      {R"({"version":1,"actions":[{"spec":{"name":"a"}}],"services":[]})",
       "actions[0].spec.script: missing required member"},
      {R"({"version":1,"actions":[],"services":[{"config":{"context_name":"c","service":{"name":1}}}]})",
       "services[0].config.service.name: expected a string, got an integer"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_state(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.reason) << c.text;
  }
}

TEST(StateText, WhatIsWrittenReadsBackAsItWas) {
  StoredState state;
  kelo_proc_sdk::ActionSpec spec = spec_of("a", "/bin/sleep");
  spec.env = kelo_proc_sdk::StringMap{{"B", "2"}, {"A", "line\nfeed — é"}};
  spec.stop_timeout_ms = -1;
  state.actions.push_back({spec, std::nullopt});
  kelo_proc_sdk::ServiceDefinition service = service_named("svc");
  service.actions = kelo_proc_sdk::StringList{"a"};
  state.services.push_back({{"core", service}, std::string(wanted_started)});
  state.services.push_back({{"", service_named("never")}, std::nullopt});
  const auto text = encode_state(state);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
  const auto decoded = decode_state(text);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(encode_state(*decoded), text);
  EXPECT_EQ(decoded->actions, state.actions);
  ASSERT_EQ(decoded->services.size(), 2u);
  EXPECT_EQ(decoded->services[0].wanted, "started");
  EXPECT_FALSE(decoded->services[1].wanted);
}

TEST(StateFileLoad, AbsentIsEmptyUnreadableIsRefusedAndAnUnchangedSaveWritesNothing) {
  kelo_testing::TempDir dir;
  StepFileOps ops;
  StateFile file(dir.path() / "state.json", ops);
  const auto empty = file.load();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->actions.empty() && empty->services.empty());

  StoredState state;
  state.actions.push_back({spec_of("a", "/bin/true"), std::nullopt});
  ASSERT_TRUE(file.save(state));
  ops.steps.clear();
  ASSERT_TRUE(file.save(state));
  EXPECT_TRUE(ops.steps.empty());
  // After a failure the file's text is not known: the next save writes.
  state.actions[0].spec.script = "/bin/false";
  ops.fail_all = true;
  EXPECT_FALSE(file.save(state));
  ops.fail_all = false;
  state.actions[0].spec.script = "/bin/true";
  ops.steps.clear();
  ASSERT_TRUE(file.save(state));
  EXPECT_FALSE(ops.steps.empty());

  StateFile directory(dir.path(), ops);
  const auto refused = directory.load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot read it: Is a directory (os error 21)");
}

TEST(StateFileLoad, ALeftoverTemporaryIsRemoved) {
  kelo_testing::TempDir dir;
  StepFileOps ops;
  StateFile file(dir.path() / "state.json", ops);
  std::ofstream(temporary_path(file.path())) << "half";
  file.remove_leftover();
  EXPECT_TRUE(directory_entries(dir.path()).empty());
  ASSERT_TRUE(file.save(StoredState{}));
}

// The manager with a real state file in a temporary directory and a file
// system that can be made to fail.
class ManagerState : public ::testing::Test {
 protected:
  json::value call(std::string_view method, std::string_view params) {
    const auto body =
        fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":1}})", method, params);
    return json::parse(*handle_rpc(body, manager));
  }
  bool ok(std::string_view method, std::string_view params) {
    return call(method, params).as_object().contains("result");
  }
  std::string state_of(std::string_view name) {
    const auto reply = call("service.status", fmt::format(R"({{"name":"{}"}})", name));
    if (!reply.as_object().contains("result"))
      return fmt::format("error {}", json::serialize(reply.at("error").at("code")));
    const auto& result = reply.at("result").as_object();
    return result.contains("state") ? std::string(result.at("state").as_string()) : "";
  }

  kelo_testing::TempDir dir;
  boost::asio::io_context io;
  test_support::FakeProcessControl control;
  Supervisor supervisor{io.get_executor(), control, "/logs"};
  StepFileOps ops;
  StateFile file{dir.path() / "state.json", ops};
  Manager manager{supervisor, &file};
};

constexpr std::string_view action_a = R"({"spec":{"name":"a","script":"/bin/a"}})";
constexpr std::string_view service_svc =
    R"({"config":{"context_name":"core","service":{"name":"svc","actions":["a"]}}})";

TEST_F(ManagerState, AFailedWriteFailsTheCallAndChangesNothing) {
  ASSERT_TRUE(ok("action.set", action_a));
  ASSERT_TRUE(ok("service.set", service_svc));
  ASSERT_TRUE(ok("service.restart", R"({"name":"svc"})"));
  ASSERT_EQ(control.spawned.size(), 1u);
  const std::string stored = read_file(file.path());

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
      {"service.stop", R"({"name":"svc"})",
       [&] {
         EXPECT_TRUE(control.signals.empty());
         EXPECT_NE(state_of("svc"), "stopping");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.params));
    ops.fail_all = true;
    const auto reply = call(c.method, c.params);
    ops.fail_all = false;
    ASSERT_TRUE(reply.as_object().contains("error")) << json::serialize(reply);
    EXPECT_EQ(reply.at("error").at("code"), rpc_code::state_not_stored);
    const std::string message(reply.at("error").at("message").as_string());
    EXPECT_NE(message.find(file.path().string()), std::string::npos) << message;
    EXPECT_NE(message.find("(os error "), std::string::npos) << message;
    EXPECT_EQ(read_file(file.path()), stored);
    c.unchanged();
  }
  // What memory held all along reaches the file with the next change.
  ASSERT_TRUE(ok("service.set", service_svc));
  EXPECT_EQ(read_file(file.path()), stored);
  ASSERT_TRUE(ok("service.stop", R"({"name":"svc"})"));
  const auto decoded = decode_state(read_file(file.path()));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->actions.size(), 1u);
  EXPECT_EQ(decoded->actions[0].spec.script, "/bin/a");
  ASSERT_EQ(decoded->services.size(), 1u);
  EXPECT_EQ(decoded->services[0].wanted, "stopped");

  // A restart whose write fails starts nothing.
  control.end(control.spawned.size() == 1 ? 1000 : 0, 0);
  supervisor.reap();
  ops.fail_all = true;
  EXPECT_EQ(call("service.restart", R"({"name":"svc"})").at("error").at("code"),
            rpc_code::state_not_stored);
  ops.fail_all = false;
  EXPECT_EQ(control.spawned.size(), 1u);
  EXPECT_EQ(state_of("svc"), "exited");
}

TEST_F(ManagerState, WantedStatesFollowRestartAndStopButNotANewDefinition) {
  ASSERT_TRUE(ok("action.set", action_a));
  ASSERT_TRUE(ok("service.set", service_svc));
  const auto wanted = [&] {
    const auto decoded = decode_state(read_file(file.path()));
    EXPECT_TRUE(decoded);
    return decoded ? decoded->services.at(0).wanted : std::nullopt;
  };
  EXPECT_EQ(wanted(), std::nullopt);
  ASSERT_TRUE(ok("service.restart", R"({"name":"svc"})"));
  EXPECT_EQ(wanted(), "started");
  ASSERT_TRUE(ok("service.set", service_svc));
  EXPECT_EQ(wanted(), "started");
  ASSERT_TRUE(ok("service.stop", R"({"name":"svc"})"));
  EXPECT_EQ(wanted(), "stopped");
  // A refused restart (an action that is not set) changes nothing either.
  ASSERT_TRUE(ok("service.set",
                 R"({"config":{"context_name":"core","service":{"name":"svc","actions":["x"]}}})"));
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
  const Case cases[] = {
      {{1, {action("a"), action("b", "SIGNOPE")}, {}},
       R"(actions[1]: spec.stop_signal: unknown signal "SIGNOPE")"},
      {{1, {action("a"), action("a")}, {}}, R"(actions[1]: a second action named "a")"},
      {{1, {}, {service("")}}, "services[0]: config.service.name: must not be empty"},
      {{1, {}, {service("s", "running")}},
       R"(services[0].wanted: must be "started" or "stopped", not "running")"},
      {{1, {}, {service("s"), service("s")}},
       R"(services[1]: a second service "s" in context "core")"},
  };
  for (const auto& c : cases) {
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
  EXPECT_EQ(manager.resume(), 1u);
  EXPECT_EQ(control.spawned, std::vector<std::string>{"a"});
  EXPECT_EQ(state_of("up"), "starting");
  EXPECT_EQ(state_of("down"), "exited");
  EXPECT_EQ(state_of("never"), "created");
  EXPECT_EQ(state_of("broken"), "created");
  // Starting again from the file wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

}  // namespace
}  // namespace kelo_proc_dev
