/*
 * Translates between signal names and numbers. The two directions are not symmetric: signal_name
 * can give names, such as SIGSEGV, that the table behind signal_from_name does not hold.
 */
#include <kelo_proc_dev/signal_names.hpp>

#include <fmt/format.h>

#include <array>
#include <csignal>
#include <cstring>
#include <utility>

namespace kelo_proc_dev {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 10> signal_names{{
    {"TERM", SIGTERM},
    {"INT", SIGINT},
    {"HUP", SIGHUP},
    {"QUIT", SIGQUIT},
    {"KILL", SIGKILL},
    {"USR1", SIGUSR1},
    {"USR2", SIGUSR2},
    {"ABRT", SIGABRT},
    {"ALRM", SIGALRM},
    {"WINCH", SIGWINCH},
}};

}  // namespace

std::optional<int> signal_from_name(std::string_view name) {
  // The prefix is optional and case matters: "SIGTERM" and "TERM" match, "term" does not.
  if (name.substr(0, 3) == "SIG")
    name.remove_prefix(3);
  for (const auto& [known, number] : signal_names) {
    if (known == name)
      return number;
  }
  return std::nullopt;
}

std::string signal_name(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  // sigabbrev_np returns null for a number it does not know.
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", signal);
}

}  // namespace kelo_proc_dev
