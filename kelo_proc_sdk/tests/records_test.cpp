/*
 * Pins down the JSON that the SDK's records turn into, and what the reader accepts back. Small
 * builders fill records either barely or with every member set, and a table compares each written
 * string with its expected text byte for byte, so member order matters as well as content. Further
 * tests parse written JSON back into records, feed the reader hand-written results with nulls,
 * wrong types and missing members, and check that set_env changes the env map alone. Nothing here
 * opens a connection.
 */
#include <kelo_proc_sdk/records.hpp>
#include <openrpc/json.hpp>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace kelo_proc_sdk {
namespace {

using openrpc::to_json;

// A braced temporary of a record that holds text or a list is safe across a
// co_await under g++ 12 only when the record is not an aggregate (see
// records.hpp); one that is trivially destroyed may stay one.
template <class... Records>
constexpr bool safe_as_braced_temporaries = ((std::is_trivially_destructible_v<Records> ||
                                              !std::is_aggregate_v<Records>)&&...);
// The fold joins the test for each listed record with &&, so a single aggregate that owns a string
// or vector stops the build. A record left off this list is not checked, so a new one has to be
// added by hand.
static_assert(
    safe_as_braced_temporaries<
        ServiceDependencies, ServiceDefinition, ServiceConfig, ServiceSetInput, ActionDependency,
        HealthCheckPolicy, HealthCheck, KillOther, RetryPolicy, SchedulePolicy, ActionSpec,
        ActionSetInput, ServiceNameInput, ServiceStopInput, ServiceSetOutput, ActionSetOutput,
        ServiceRestartOutput, ServiceStatusOutput, ServiceStopOutput, ServiceRegistration>);

// Sets just the two members that the minimal JSON shows. The optional members stay absent and
// leave no trace in the output, which is why other cases start from this and add one thing at a
// time.
ActionSpec minimal_action() {
  ActionSpec spec;
  spec.name = "a1";
  spec.script = "/path/to/exe";
  return spec;
}

// Gives every optional member a value so that the golden text covers each member name. The
// expected JSON in the table repeats these values, so a change here needs the same change there.
ActionSpec full_action() {
  ActionSpec spec = minimal_action();
  // The second entry has no dep_type, so it is written as {"action":"cache"} next to a first entry
  // that carries both members.
  spec.depends_on = std::vector<ActionDependency>{{"db", "requires"}, {"cache", std::nullopt}};
  spec.description = "d";
  spec.dir = "/srv";
  // Inserted with B first but expected as {"A":"1","B":"2"}: the output follows key order, not
  // insertion order.
  spec.env = StringMap{{"B", "2"}, {"A", "1"}};
  HealthCheck check;
  check.action = "a1";
  // Filled by position: interval_ms 1000, retries 3, start_period_ms 500, timeout_ms 250. The
  // numbers all differ, so two swapped members would show up in the golden text.
  check.health_check_policy = HealthCheckPolicy{1000, 3, 500, 250};
  check.http_url = "http://localhost:8080/health";
  check.openrpc_http_url = "http://localhost:8080/rpc";
  check.openrpc_socket = "/run/a1.sock";
  check.tcp_port = 8080;
  spec.health_checks = std::vector<HealthCheck>{check};
  spec.interpreter = "exec";
  spec.is_process = true;
  spec.kill_other.emplace();
  spec.kill_other->action = "old";
  // Holds a negative port and 65535 to show that both are written as plain signed numbers. No
  // range check happens on the way out.
  spec.kill_other->port = std::vector<std::int64_t>{-1, 65535};
  spec.kill_other->process_filters = StringList{"f"};
  spec.kill_other->socket = StringList{"/s"};
  spec.log_level_max = 4;
  // Also positional: backoff, delay_ms 100, max_attempts 5, max_delay_ms 1000, stability_period_ms
  // 2000, start_timeout_ms 3000. Reordering the record's members would silently change what this
  // line means until the golden comparison fails.
  spec.retry_policy = RetryPolicy{true, 100, 5, 1000, 2000, 3000};
  spec.schedule_policy.emplace();
  spec.schedule_policy->cron = "* * * * *";
  spec.schedule_policy->end_time = 9;
  spec.schedule_policy->interval_ms = 60000;
  spec.schedule_policy->nr_of_instances = 2;
  spec.schedule_policy->start_time = 1;
  spec.stop_signal = "SIGTERM";
  spec.stop_timeout_ms = 5000;
  spec.tags = StringList{"x", "y"};
  // Zero is a present value and must be written as "timeout_ms":0, just as the false below must
  // appear as "tty":false. A writer that dropped falsy values would fail here.
  spec.timeout_ms = 0;
  spec.tty = false;
  return spec;
}

// All four parameters share one type, so swapped arguments still compile; keep the order after,
// conflicts, requires, wants. An absent list leaves its member out, while an empty one is written
// as []. The trailing underscore avoids the C++20 keyword, and the JSON member is plain
// "requires".
ServiceDependencies dependencies(std::optional<StringList> after,
                                 std::optional<StringList> conflicts,
                                 std::optional<StringList> requires_,
                                 std::optional<StringList> wants) {
  ServiceDependencies result;
  result.after = std::move(after);
  result.conflicts = std::move(conflicts);
  result.requires_ = std::move(requires_);
  result.wants = std::move(wants);
  return result;
}

// The context comes second here but first in ServiceConfig, matching the written order of
// context_name before service.
ServiceSetInput service_input(ServiceDefinition service, std::string context) {
  return ServiceSetInput{ServiceConfig{std::move(context), std::move(service)}};
}

ServiceDefinition named(std::string name) {
  ServiceDefinition service;
  service.name = std::move(name);
  return service;
}

// The writer is stored as a callable returning a string, which lets records of different types
// share one array. The label is printed when a row fails, since the JSON alone may not show which
// rule broke.
struct GoldenCase {
  const char* what;
  std::function<std::string()> write;
  std::string json;
};

// The record is moved into the closure, so a row owns its data and later changes to the source
// variable cannot reach it. Serialization runs only when the test loop calls the closure.
template <class T>
std::function<std::string()> writes(T record) {
  return [record = std::move(record)] { return to_json(record); };
}

TEST(RecordWireForm, MatchesTheBytesThePeerReceives) {
  ServiceDefinition example = named("svc");
  example.actions = StringList{"a1"};
  example.description = "Kelo Orv \xe2\x80\x94 business data management backend";
  example.status = "start";

  ServiceDefinition full_service = named("svc");
  full_service.actions = StringList{"a1", "a2"};
  full_service.class_ = "core";
  full_service.critical = true;
  full_service.dependencies =
      dependencies(StringList{"a"}, StringList{}, StringList{"r"}, StringList{"w"});
  full_service.description = "d";
  full_service.status = "start";

  // A present record with no lists inside must give "dependencies":{}, which is different from
  // leaving the member out as the name-only service does.
  ServiceDefinition empty_dependencies = named("svc");
  empty_dependencies.dependencies = ServiceDependencies{};
  ServiceDefinition requires_only = named("svc");
  requires_only.dependencies = ServiceDependencies{};
  requires_only.dependencies->requires_ = StringList{"db"};
  ServiceDefinition no_actions = named("svc");
  no_actions.actions = StringList{};

  // Each nested value is present but holds nothing, so the output needs {} or [] for each:
  // "retry_policy":{}, "health_checks":[{}], "port":[] and "env":{}. Presence is decided by the
  // optional, not by whether its content is empty.
  ActionSpec empty_policies = minimal_action();
  empty_policies.retry_policy = RetryPolicy{};
  empty_policies.schedule_policy = SchedulePolicy{};
  empty_policies.kill_other = KillOther{};
  empty_policies.kill_other->port = std::vector<std::int64_t>{};
  empty_policies.health_checks = std::vector<HealthCheck>{HealthCheck{}};
  empty_policies.env = StringMap{};
  ActionSpec backoff_only = minimal_action();
  backoff_only.retry_policy = RetryPolicy{};
  // An explicit false must survive as "backoff":false, since an absent backoff gives an empty
  // policy object instead.
  backoff_only.retry_policy->backoff = false;
  ActionSpec controls = minimal_action();
  controls.env = StringMap{{"ARGS", "a\tb\nc\x01"}};
  controls.script = "/opt/\"quoted\"\\dir/exe";

  ServiceStatusOutput full_status;
  full_status.current_run_id = 7;
  full_status.name = "svc";
  full_status.pid = -1;
  full_status.restarts = 2;
  full_status.state = "running";

  const GoldenCase cases[] = {
      {"minimal action", writes(minimal_action()), R"({"name":"a1","script":"/path/to/exe"})"},
      {"every action member", writes(full_action()),
       R"({"depends_on":[{"action":"db","dep_type":"requires"},{"action":"cache"}],)"
       R"("description":"d","dir":"/srv","env":{"A":"1","B":"2"},)"
       R"("health_checks":[{"action":"a1","health_check_policy":{"interval_ms":1000,)"
       R"("retries":3,"start_period_ms":500,"timeout_ms":250},)"
       R"("http_url":"http://localhost:8080/health","openrpc_http_url":"http://localhost:8080/rpc",)"
       R"("openrpc_socket":"/run/a1.sock","tcp_port":8080}],"interpreter":"exec",)"
       R"("is_process":true,"kill_other":{"action":"old","port":[-1,65535],)"
       R"("process_filters":["f"],"socket":["/s"]},"log_level_max":4,"name":"a1",)"
       R"("retry_policy":{"backoff":true,"delay_ms":100,"max_attempts":5,"max_delay_ms":1000,)"
       R"("stability_period_ms":2000,"start_timeout_ms":3000},)"
       R"("schedule_policy":{"cron":"* * * * *","end_time":9,"interval_ms":60000,)"
       R"("nr_of_instances":2,"start_time":1},"script":"/path/to/exe","stop_signal":"SIGTERM",)"
       R"("stop_timeout_ms":5000,"tags":["x","y"],"timeout_ms":0,"tty":false})"},
      {"present but empty nested records, lists and map", writes(empty_policies),
       R"({"env":{},"health_checks":[{}],"kill_other":{"port":[]},"name":"a1",)"
       R"("retry_policy":{},"schedule_policy":{},"script":"/path/to/exe"})"},
      {"retry policy with backoff only", writes(backoff_only),
       R"({"name":"a1","retry_policy":{"backoff":false},"script":"/path/to/exe"})"},
      {"escaped control characters and quotes", writes(controls),
       R"({"env":{"ARGS":"a\tb\nc\u0001"},"name":"a1","script":"/opt/\"quoted\"\\dir/exe"})"},
      {"service with only a name, empty context", writes(service_input(named("svc"), "")),
       R"({"config":{"context_name":"","service":{"name":"svc"}}})"},
      {"service with a raw em dash", writes(service_input(example, "core")),
       "{\"config\":{\"context_name\":\"core\",\"service\":{\"actions\":[\"a1\"],"
       "\"description\":\"Kelo Orv \xe2\x80\x94 business data management backend\","
       "\"name\":\"svc\",\"status\":\"start\"}}}"},
      {"every service member", writes(full_service),
       R"({"actions":["a1","a2"],"class":"core","critical":true,)"
       R"("dependencies":{"after":["a"],"conflicts":[],"requires":["r"],"wants":["w"]},)"
       R"("description":"d","name":"svc","status":"start"})"},
      {"dependencies with every list absent", writes(empty_dependencies),
       R"({"dependencies":{},"name":"svc"})"},
      {"dependencies with requires only", writes(requires_only),
       R"({"dependencies":{"requires":["db"]},"name":"svc"})"},
      {"present empty action list", writes(no_actions), R"({"actions":[],"name":"svc"})"},
      {"action without context", writes(ActionSetInput{minimal_action(), std::nullopt}),
       R"({"spec":{"name":"a1","script":"/path/to/exe"}})"},
      {"action with context", writes(ActionSetInput{minimal_action(), "core"}),
       R"({"spec":{"name":"a1","script":"/path/to/exe"},"context":"core"})"},
      {"name without context", writes(ServiceNameInput{"kelo_orv", std::nullopt}),
       R"({"name":"kelo_orv"})"},
      {"name with context", writes(ServiceNameInput{"kelo_orv", "core"}),
       R"({"name":"kelo_orv","context":"core"})"},
      {"stop with name only", writes(ServiceStopInput{"kelo_orv", std::nullopt, std::nullopt}),
       R"({"name":"kelo_orv"})"},
      {"stop with every member", writes(ServiceStopInput{"kelo_orv", "core", true}),
       R"({"name":"kelo_orv","context":"core","remove_jobs":true})"},
      {"status result", writes(full_status),
       R"({"current_run_id":7,"name":"svc","pid":-1,"restarts":2,"state":"running"})"},
      {"empty status result", writes(ServiceStatusOutput{}), "{}"},
      {"restart result", writes(ServiceRestartOutput{12, true}), R"({"job_id":12,"ok":true})"},
      {"stop result", writes(ServiceStopOutput{3, false}), R"({"cancelled":3,"ok":false})"},
      {"set results", [] { return to_json(ServiceSetOutput{true}) + to_json(ActionSetOutput{}); },
       R"({"ok":true}{"ok":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.write(), c.json) << c.what;
  }
}

// Golden text proves the writer; this proves that the reader restores an equal record from it,
// including the difference between absent and empty.
TEST(RecordWireForm, EveryRecordReadsBackAsWritten) {
  ServiceDefinition service = named("svc");
  service.class_ = "core";
  // Mixes the forms on purpose: after is an empty list, requires has one entry, conflicts and
  // wants are absent. The final {} makes an empty optional, not an empty list.
  service.dependencies = dependencies(StringList{}, std::nullopt, StringList{"r"}, {});
  const auto service_set = service_input(service, "core");
  const ActionSetInput action_set{full_action(), "ctx"};

  const auto service_read =
      openrpc::read_json<ServiceSetInput>(boost::json::parse(to_json(service_set)));
  // Must be ASSERT, because the next line dereferences the result, which holds no record after a
  // failed read.
  ASSERT_TRUE(service_read) << service_read.error().message();
  EXPECT_TRUE(*service_read == service_set);
  const auto action_read =
      openrpc::read_json<ActionSetInput>(boost::json::parse(to_json(action_set)));
  ASSERT_TRUE(action_read) << action_read.error().message();
  EXPECT_TRUE(*action_read == action_set);
}

TEST(ResultRecords, ReadWithTheProtocolsStrictRules) {
  struct Case {
    const char* json;
    std::function<std::string(const boost::json::value&)> read;
    const char* outcome;  // the record written back, or the error message
  };
  // The argument serves only to name the record type; its value is dropped. This gives each row a
  // reader for its own type behind one common signature.
  auto as = [](auto record) {
    using T = decltype(record);
    return [](const boost::json::value& json) {
      const auto read = openrpc::read_json<T>(json);
      // Success and failure both become a string, so one comparison covers either. An error text
      // starts with the member at fault, as in "pid: expected a signed 64-bit integer, got a
      // floating-point number".
      return read ? to_json(*read) : read.error().message();
    };
  };
  // For an optional member null equals absent, and unknown members such as extra are skipped. A
  // required member is stricter: missing and null each have their own error. Types are not
  // converted, so 1 is no boolean and 1.5 no integer, while the largest signed 64-bit value passes
  // through exactly. Input order is free, but the record is written back in its fixed order.
  const Case cases[] = {
      {"{}", as(ServiceStatusOutput{}), "{}"},
      {R"({"state":null,"pid":null,"extra":{"a":1}})", as(ServiceStatusOutput{}), "{}"},
      {R"({"state":"running","pid":42,"name":"svc","restarts":0,"current_run_id":-7})",
       as(ServiceStatusOutput{}),
       R"({"current_run_id":-7,"name":"svc","pid":42,"restarts":0,"state":"running"})"},
      {R"({"pid":1.5})", as(ServiceStatusOutput{}),
       "pid: expected a signed 64-bit integer, got a floating-point number"},
      {R"({"state":7})", as(ServiceStatusOutput{}), "state: expected a string, got an integer"},
      {R"({"ok":true})", as(ServiceStopOutput{}), "cancelled: missing required member"},
      {R"({"ok":true,"cancelled":0})", as(ServiceStopOutput{}), R"({"cancelled":0,"ok":true})"},
      {R"({"ok":false,"job_id":9223372036854775807})", as(ServiceRestartOutput{}),
       R"({"job_id":9223372036854775807,"ok":false})"},
      {R"({"ok":1,"job_id":1})", as(ServiceRestartOutput{}),
       "ok: expected a boolean, got an integer"},
      {R"({"ok":null})", as(ServiceSetOutput{}), "ok: required member is null"},
      {R"({"ok":false})", as(ActionSetOutput{}), R"({"ok":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(boost::json::parse(c.json)), c.outcome) << c.json;
  }
}

// Starts from an action whose env is absent, so the first call has to create the map. Each later
// call builds on the previous result: two entries after HOME is added, and still two after
// LOG_LEVEL is replaced.
TEST(SetEnv, AddsOrReplacesOneEntry) {
  const ActionSpec first = set_env(minimal_action(), "LOG_LEVEL", "info");
  EXPECT_EQ(first.env, (StringMap{{"LOG_LEVEL", "info"}}));
  const ActionSpec both = set_env(first, "HOME", "/home/ann");
  EXPECT_EQ(both.env, (StringMap{{"HOME", "/home/ann"}, {"LOG_LEVEL", "info"}}));
  const ActionSpec replaced = set_env(both, "LOG_LEVEL", "debug");
  EXPECT_EQ(replaced.env, (StringMap{{"HOME", "/home/ann"}, {"LOG_LEVEL", "debug"}}));
  EXPECT_EQ(
      to_json(replaced),
      R"({"env":{"HOME":"/home/ann","LOG_LEVEL":"debug"},"name":"a1","script":"/path/to/exe"})");
  // The rest of the ActionSpec is untouched.
  ActionSpec other = replaced;
  // With env absent again, the copy must equal the action the chain began with.
  other.env.reset();
  EXPECT_EQ(other, minimal_action());
}

}  // namespace
}  // namespace kelo_proc_sdk
