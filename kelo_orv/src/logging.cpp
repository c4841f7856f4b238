#include "logging.hpp"

#include "exit_status.hpp"
#include "log_line.hpp"
#include "standard_streams.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <optional>
#include <utility>

namespace kelo_orv {
namespace {

std::string_view view(spdlog::string_view_t text) {
  return {text.data(), text.size()};
}

class LineSink final : public spdlog::sinks::sink {
 public:
  LineSink(bool colour, LineWriter write) : colour_(colour), write_(std::move(write)) {}

  void log(const spdlog::details::log_msg& message) override {
    timespec now{};
    std::optional<timespec> time;
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0)
      time = now;
    write_(format_log_line({time, message.level, view(message.logger_name), view(message.payload)},
                           colour_));
  }

  // Every line is written as it is logged, and the layout is fixed.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  bool colour_;
  LineWriter write_;
};

void write_line_to_stdout(std::string_view line) {
  if (const std::error_code error = write_stdout(line)) {
    (void)write_stderr(
        fmt::format("kelo_orv: cannot write a log line to standard output: {}\n", error.message()));
  }
}

}  // namespace

void discard_log_events() {
  auto silent = std::make_shared<spdlog::logger>("");
  silent->set_level(spdlog::level::off);
  spdlog::set_default_logger(std::move(silent));
}

bool colour_enabled(const kelo_proc_sdk::Environment& environment) {
  const std::optional<std::string> no_color = environment("NO_COLOR");
  return !no_color || no_color->empty();
}

std::shared_ptr<spdlog::logger> make_logger(std::string target, const LogFilter& filter,
                                            bool colour, LineWriter write) {
  const spdlog::level::level_enum level = filter.level_for(target);
  auto logger = std::make_shared<spdlog::logger>(
      std::move(target), std::make_shared<LineSink>(colour, std::move(write)));
  logger->set_level(level);
  return logger;
}

void init_logging(const kelo_proc_sdk::Environment& environment) {
  auto logger = make_logger(std::string(log_target), log_filter_from(environment("KELO_LOG")),
                            colour_enabled(environment), write_line_to_stdout);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    stop_process("Unable to install global subscriber");
  }
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace kelo_orv
