// What an action's output costs on its way through the keeper's pump into
// a rotating log file, beside the floor measured in the same run: the same
// bytes written straight to a file, as the action wrote them before its
// logs rotated. Each step hands over 64 KiB of lines (one read of the pipe)
// of the sizes a chatty program writes; the pump cuts them at the last
// whole line, holds the rest and moves the file aside every 10 MiB, and the
// floor truncates its file at the same size. The pipe itself costs both
// alike and is left out.
//
//   kelo_output_bench [--log-dir DIR] [Google Benchmark flags]
#include <kelo_log/rotating_file.hpp>
#include <kelo_log/stream.hpp>
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/output_pump.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace {

using namespace kelo_proc_dev;

std::filesystem::path log_dir = ".";

// Lines of 20 to 140 bytes, numbered, cut into reads that end mid-line.
std::string chatty_output() {
  std::string text;
  for (int n = 0; text.size() < 4 * output_read_bytes; ++n)
    text +=
        fmt::format("{:08} {}\n", n, std::string(static_cast<std::size_t>(10 + n * 7 % 120), 'x'));
  return text;
}

// MiB per second of each row, printed side by side at the end of the run.
std::map<std::string, double>& rates() {
  static std::map<std::string, double> rows;
  return rows;
}

void record(const char* row, std::size_t steps, std::chrono::steady_clock::duration spent) {
  const double seconds = std::chrono::duration<double>(spent).count();
  if (seconds > 0)
    rates()[row] = static_cast<double>(steps * output_read_bytes) / seconds / (1024.0 * 1024.0);
}

std::filesystem::path make_dir() {
  std::string dir_template = (log_dir / "kelo_output_bench.XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr)
    return {};
  return dir_template;
}

void through_the_pump(benchmark::State& state) {
  const auto dir = make_dir();
  const std::string text = chatty_output();
  {
    auto file = kelo_log::RotatingFile::open(dir / "action.log", default_action_log_max_bytes);
    if (!file) {
      state.SkipWithError("cannot open the log file");
      return;
    }
    OutputPump pump(std::move(*file), default_action_log_max_bytes);
    std::size_t at = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      if (at + output_read_bytes > text.size())
        at = 0;
      const auto result = pump.take(std::string_view(text).substr(at, output_read_bytes));
      benchmark::DoNotOptimize(result);
      at += output_read_bytes;
    }
    record("through the pump", static_cast<std::size_t>(state.iterations()),
           std::chrono::steady_clock::now() - start);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(output_read_bytes));
  std::filesystem::remove_all(dir);
}

void straight_to_a_file(benchmark::State& state) {
  const auto dir = make_dir();
  const std::string text = chatty_output();
  const int fd =
      ::open((dir / "action.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::size_t at = 0;
  std::size_t size = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (at + output_read_bytes > text.size())
      at = 0;
    const auto error =
        kelo_log::write_all(fd, std::string_view(text).substr(at, output_read_bytes));
    benchmark::DoNotOptimize(error);
    at += output_read_bytes;
    size += output_read_bytes;
    if (size >= default_action_log_max_bytes) {
      if (::ftruncate(fd, 0) != 0) {
        state.SkipWithError("cannot truncate the file");
        break;
      }
      size = 0;
    }
  }
  record("straight to a file", static_cast<std::size_t>(state.iterations()),
         std::chrono::steady_clock::now() - start);
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(output_read_bytes));
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(through_the_pump)->MinTime(2.0);
BENCHMARK(straight_to_a_file)->MinTime(2.0);

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--log-dir") == 0) {
      log_dir = argv[i + 1];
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
  const auto pump = rates().find("through the pump");
  const auto floor = rates().find("straight to a file");
  if (pump != rates().end() && floor != rates().end()) {
    fmt::print(
        "action output: {:.0f} MiB/s through the pump, {:.0f} MiB/s straight to a file = "
        "{:.2f}x the floor's time\n",
        pump->second, floor->second, floor->second / pump->second);
  }
  return 0;
}
