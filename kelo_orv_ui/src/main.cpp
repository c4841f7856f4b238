// kelo_orv_ui: the placeholder of the product's web interface. It logs that
// it runs and waits for SIGTERM or SIGINT, then ends with status 0, so that
// the process manager has a real second program to start and stop.
#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

// One line in the product's log style, without colour: UTC time stamp with
// microseconds, the level in five columns, the target, the message.
void log_info(std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  fmt::print("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z  INFO kelo_orv_ui: {}\n",
             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             micros.count(), message);
  std::fflush(stdout);
}

}  // namespace

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked, then taken synchronously: no handler, no race with delivery.
  if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0)
    return EXIT_FAILURE;
  log_info(fmt::format("kelo_orv_ui — placeholder web interface (not yet implemented), pid {}",
                       static_cast<long>(::getpid())));
  int signal = 0;
  if (sigwait(&stop_signals, &signal) != 0)
    return EXIT_FAILURE;
  log_info("kelo_orv_ui stopped");
  return EXIT_SUCCESS;
}
