#include "log_line.hpp"
#include <openrpc/printable.hpp>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <kelo_proc_dev/log.hpp>
#include <memory>
#include <mutex>
#include <string>

namespace kelo_proc_dev {
namespace {

using spdlog::level::level_enum;

// Whole seconds rounded down, so that the fraction is never negative.
timespec to_timespec(spdlog::log_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return {static_cast<std::time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(bool colour) : colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Names, paths and texts in a message came from clients: escaped here,
    // once for every line, so that one event is one line without colour
    // or cursor moves that a client chose.
    const auto message =
        openrpc::escape_controls(std::string_view(msg.payload.data(), msg.payload.size()));
    const auto line = kelo_orv::format_log_line(
        {to_timespec(msg.time), msg.level,
         std::string_view(msg.logger_name.data(), msg.logger_name.size()), message},
        colour_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  bool colour_;
};

}  // namespace

void init_logging(level_enum level) {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || *no_color == '\0';
  auto logger =
      std::make_shared<spdlog::logger>(std::string(log_target), std::make_shared<LineSink>(colour));
  logger->set_level(level);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace kelo_proc_dev
