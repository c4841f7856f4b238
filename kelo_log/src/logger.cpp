/*
 * Builds spdlog loggers that hand finished lines to a writer given by the caller. For an event
 * that passes the logger's level, the sink takes the time, runs the message through the optional
 * text hook, formats the result and calls the writer once. The plain and the journal logger differ
 * only in the format function they give the sink.
 */
#include <kelo_log/line.hpp>
#include <kelo_log/logger.hpp>
#include <kelo_log/stream.hpp>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>

#include <ctime>
#include <utility>

namespace kelo_log {
namespace {

std::string_view view(spdlog::string_view_t text) {
  return {text.data(), text.size()};
}

using LineFormat = std::function<std::string(const Event&)>;

// No lock of its own: the writer is what keeps lines whole.
class LineSink final : public spdlog::sinks::sink {
 public:
  // An empty `message_text` is allowed and leaves messages as they are; `format` and `write` must
  // be callable, since log() calls them unchecked.
  LineSink(LineFormat format, LineWriter write, MessageText message_text)
      : format_(std::move(format)),
        write_(std::move(write)),
        message_text_(std::move(message_text)) {}

  void log(const spdlog::details::log_msg& message) override {
    timespec now{};
    std::optional<timespec> time;
    // If the clock cannot be read, the time stays empty and format_line prints its placeholder.
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0)
      time = now;
    const std::string_view payload = view(message.payload);
    // The conditional below yields a view, into this string when there is a hook, so the string
    // must outlive the format call.
    const std::string shown = message_text_ ? message_text_(payload) : std::string();
    write_(
        format_({time, message.level, view(message.logger_name), message_text_ ? shown : payload}));
  }

  // Every line is written as it is logged, and the layout is fixed.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  LineFormat format_;
  LineWriter write_;
  MessageText message_text_;
};

// The logger is not entered in spdlog's registry: spdlog::get does not find it, and it lives as
// long as the pointers to it.
std::shared_ptr<spdlog::logger> logger_with(std::string target, spdlog::level::level_enum level,
                                            LineFormat format, LineWriter write,
                                            MessageText message_text) {
  auto logger = std::make_shared<spdlog::logger>(
      std::move(target),
      std::make_shared<LineSink>(std::move(format), std::move(write), std::move(message_text)));
  logger->set_level(level);
  return logger;
}

}  // namespace

// Follows the NO_COLOR convention: the value itself does not matter, so "0" turns colour off just
// as "1" does, while an empty one counts as unset.
bool colour_enabled(const std::optional<std::string>& no_color) {
  return !no_color || no_color->empty();
}

std::shared_ptr<spdlog::logger> make_logger(std::string target, spdlog::level::level_enum level,
                                            bool colour, LineWriter write,
                                            MessageText message_text) {
  return logger_with(
      std::move(target), level, [colour](const Event& event) { return format_line(event, colour); },
      std::move(write), std::move(message_text));
}

std::shared_ptr<spdlog::logger> make_journal_logger(std::string target,
                                                    spdlog::level::level_enum level,
                                                    LineWriter write, MessageText message_text) {
  return logger_with(std::move(target), level, format_journal_line, std::move(write),
                     std::move(message_text));
}

LineWriter standard_output_writer(std::string program) {
  // The name is moved into the closure, so the writer does not depend on the caller's string.
  return [program = std::move(program)](std::string_view line) {
    // Reporting through the logger would lead back into this writer, so the error goes straight to
    // standard error. If that fails too, nothing is left to tell, and the result is dropped.
    if (const std::error_code error = write_whole(stdout, line)) {
      (void)write_whole(stderr, fmt::format("{}: cannot write a log line to standard output: {}\n",
                                            program, error.message()));
    }
  };
}

}  // namespace kelo_log
