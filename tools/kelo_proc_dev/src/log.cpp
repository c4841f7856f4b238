#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <kelo_proc_dev/log.hpp>
#include <memory>
#include <mutex>

namespace kelo_proc_dev {
namespace {

using spdlog::level::level_enum;

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::pair<std::string_view, std::string_view> level_style(level_enum level) {
  switch (level) {
    case level_enum::trace:
      return {"TRACE", "\x1b[35m"};
    case level_enum::debug:
      return {"DEBUG", "\x1b[34m"};
    case level_enum::info:
      return {" INFO", "\x1b[32m"};
    case level_enum::warn:
      return {" WARN", "\x1b[33m"};
    default:
      return {"ERROR", "\x1b[31m"};
  }
}

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(bool colour) : colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto line = format_line(
        msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
        std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  bool colour_;
};

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, level_enum level,
                        std::string_view target, std::string_view message, bool colour) {
  fmt::memory_buffer out;
  const auto paint = [&](std::string_view style, auto&& text) {
    if (colour)
      out.append(style);
    text();
    if (colour)
      out.append(reset);
  };
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  paint(dim, [&] {
    if (::gmtime_r(&t, &utc) == nullptr) {
      out.append(std::string_view("<unknown time>"));
      return;
    }
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec, micros.count());
  });
  out.push_back(' ');
  const auto style = level_style(level);
  paint(style.second, [&] { out.append(style.first); });
  out.push_back(' ');
  paint(dim, [&] {
    out.append(target);
    out.push_back(':');
  });
  out.push_back(' ');
  out.append(message);
  out.push_back('\n');
  return fmt::to_string(out);
}

void init_logging(level_enum level) {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || *no_color == '\0';
  auto logger =
      std::make_shared<spdlog::logger>(std::string(log_target), std::make_shared<LineSink>(colour));
  logger->set_level(level);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace kelo_proc_dev
