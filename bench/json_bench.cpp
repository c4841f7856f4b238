// Reading described records, in process, by the two readers: from a parsed
// document (the manager reads its params so) and straight from the text (the
// client reads its replies so). The records are the manager's action.set
// params (about 300 bytes: nested records, a map, lists) and a status result
// beside a bulky member that the record does not name. Beside each row,
// parsing the same text into a document: the baseline of what a reader that
// starts from a document pays before it reads a member.
//
//   kelo_json_bench [Google Benchmark flags]
#include <kelo_proc_sdk/records.hpp>
#include <openrpc/json.hpp>
#include <openrpc/json_source.hpp>

#include <boost/json/parse.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace sdk = kelo_proc_sdk;

// The params of action.set as the manager's state benchmark sends them.
const std::string action_params =
    R"({"spec":{"name":"action-00042","script":"/opt/kelo/bin/program-00042 --version 000007",)"
    R"("interpreter":"exec","stop_signal":"SIGTERM","stop_timeout_ms":10000,"tags":["a","b"],)"
    R"("env":{"KELO_SOCKET_DIR":"/home/user/kelo/var/sockets","KELO_LOG":"info",)"
    R"("KELO_INSTANCE":"instance-00042"},"retry_policy":{"delay_ms":1000,"max_attempts":5},)"
    R"("depends_on":[{"action":"setup","dep_type":"after"}]},"context":"ctx"})";

// A status result with a history of 200 runs that the record skips.
std::string padded_status() {
  std::string history;
  for (int run = 0; run < 200; ++run) {
    history += fmt::format(R"({}{{"run":{},"exit":{{"code":0,"signal":null}},"note":"ok \"{}\""}})",
                           run == 0 ? "" : ",", run, run);
  }
  return fmt::format(
      R"({{"history":[{}],"current_run_id":200,"name":"kelo_orv","pid":4242,"restarts":3,)"
      R"("state":"running"}})",
      history);
}

template <class T>
void must_read(const openrpc::JsonResult<T>& read) {
  if (!read) {
    std::fprintf(stderr, "kelo_json_bench: %s\n", read.error().message().c_str());
    std::exit(1);
  }
}

void parse_document(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto document = boost::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

template <class T>
void read_document(benchmark::State& state, const std::string& text) {
  const boost::json::value document = boost::json::parse(text);
  must_read(openrpc::read_json<T>(document));
  for (auto _ : state) {
    auto read = openrpc::read_json<T>(document);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

template <class T>
void read_text(benchmark::State& state, const std::string& text) {
  must_read(openrpc::read_json_source<T>(text));
  for (auto _ : state) {
    auto read = openrpc::read_json_source<T>(text);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string status = padded_status();
  benchmark::RegisterBenchmark("action_params/parse_document", parse_document, action_params);
  benchmark::RegisterBenchmark("action_params/read_document", read_document<sdk::ActionSetInput>,
                               action_params);
  benchmark::RegisterBenchmark("action_params/read_text", read_text<sdk::ActionSetInput>,
                               action_params);
  benchmark::RegisterBenchmark("padded_status/parse_document", parse_document, status);
  benchmark::RegisterBenchmark("padded_status/read_document",
                               read_document<sdk::ServiceStatusOutput>, status);
  benchmark::RegisterBenchmark("padded_status/read_text", read_text<sdk::ServiceStatusOutput>,
                               status);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
