// The cost of one action.set as the manager stores more and more actions:
// the median and 99th percentile of single calls with 100 and 10 000 actions
// stored, with the state kept on disk (a journal line appended and flushed
// per call) and, as the baseline of what memory alone costs, without it.
// Each call replaces a stored action by one of the same size, so what is
// stored stays as large as the row says.
//
//   kelo_state_bench [--state-dir DIR] [Google Benchmark flags]
//
// DIR (default: the current directory) should be on the disk whose flushes
// are to be measured, not a tmpfs.
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/manager.hpp>
#include <kelo_proc_dev/process_control.hpp>
#include <kelo_proc_dev/rpc.hpp>
#include <kelo_proc_dev/state_file.hpp>
#include <kelo_proc_dev/supervisor.hpp>
#include <kelo_proc_dev/trusted_files.hpp>

#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kelo_proc_dev;

std::filesystem::path state_dir = ".";

// About 300 bytes of params, as the product's own actions are.
std::string action_params(std::size_t index, std::size_t version) {
  return fmt::format(
      R"({{"spec":{{"name":"action-{:05}","script":"/opt/kelo/bin/program-{:05} --version {:06}",)"
      R"("interpreter":"exec","stop_signal":"SIGTERM","stop_timeout_ms":10000,)"
      R"("env":{{"KELO_SOCKET_DIR":"/home/user/kelo/var/sockets","KELO_LOG":"info",)"
      R"("KELO_INSTANCE":"instance-{:05}"}},"retry_policy":{{"delay_ms":1000,"max_attempts":5}}}}}})",
      index, index, version, index);
}

std::string request(std::string_view params) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"action.set","params":{},"id":1}})", params);
}

// The medians of the rows, printed side by side at the end of the run.
std::map<std::string, double>& medians() {
  static std::map<std::string, double> rows;
  return rows;
}

void action_set(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  const bool on_disk = state.range(1) != 0;
  std::string dir_template = (state_dir / "kelo_state_bench.XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    state.SkipWithError("cannot make a directory for the state");
    return;
  }
  const std::filesystem::path dir = dir_template;
  {
    boost::asio::io_context io;
    // No action is ever started here; the control only needs a trusted log
    // directory to exist, as the manager's does.
    auto log_directory = open_private_directory(dir / "logs", log_directory_role);
    if (!log_directory) {
      state.SkipWithError(log_directory.error().c_str());
      return;
    }
    PosixProcessControl control(io.get_executor(), log_directory->get(), "/proc/self/exe",
                                default_action_log_max_bytes);
    Supervisor supervisor(io.get_executor(), control, dir / "logs");
    PosixFileOps ops;
    StateFile file(dir / "state.json", ops);
    Manager manager(supervisor, on_disk ? &file : nullptr);
    // The stored actions, taken in through the calls themselves.
    for (std::size_t i = 0; i < stored; ++i)
      (void)handle_rpc(request(action_params(i, 0)), manager);

    std::vector<double> microseconds;
    std::size_t call = 0;
    for (auto _ : state) {
      const auto body = request(action_params(call % stored, call + 1));
      const auto start = std::chrono::steady_clock::now();
      auto reply = handle_rpc(body, manager);
      const auto end = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(reply);
      microseconds.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      ++call;
    }
    std::sort(microseconds.begin(), microseconds.end());
    const auto at = [&](double fraction) {
      return microseconds[static_cast<std::size_t>(fraction * double(microseconds.size() - 1))];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = microseconds.back();
    medians()[fmt::format("{} {}", on_disk ? "on disk" : "memory only", stored)] = at(0.5);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(action_set)
    ->ArgNames({"stored", "on_disk"})
    ->Args({100, 1})
    ->Args({10000, 1})
    ->Args({100, 0})
    ->Args({10000, 0})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--state-dir") == 0) {
      state_dir = argv[i + 1];
      std::copy(argv + i + 2, argv + argc, argv + i);
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto* kind : {"on disk", "memory only"}) {
    const auto small = medians().find(fmt::format("{} 100", kind));
    const auto large = medians().find(fmt::format("{} 10000", kind));
    if (small == medians().end() || large == medians().end())
      continue;
    fmt::print("median action.set, {}: {:.1f} us at 100 stored, {:.1f} us at 10000 = {:.2f}x\n",
               kind, small->second, large->second, large->second / small->second);
  }
  return 0;
}
