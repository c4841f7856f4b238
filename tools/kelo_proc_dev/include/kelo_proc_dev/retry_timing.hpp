// When the supervisor starts an action again: the pause before each respawn
// (the retry policy's delay, its backoff and cap, and a floor under all of
// them) and the start limit that stops a script which keeps ending at once.
// The machine decides with these; the help text quotes their constants.
#pragma once

#include <kelo_proc_dev/launch_plan.hpp>

#include <chrono>
#include <cstdint>

namespace kelo_proc_dev {

// No respawn follows an end sooner than this, whatever delay_ms says: a
// script that exits at once would otherwise be started again as fast as the
// machine can fork, and its log lines would fill the disk.
inline constexpr std::chrono::milliseconds min_retry_delay{100};
// An action started this many times (its first start and its respawns)
// within start_limit_interval is not started again: the service is
// "failed" until the next service.restart. The window opens at a start and
// closes start_limit_interval later; the next start opens a new one.
inline constexpr std::int64_t start_limit_burst = 5;
inline constexpr std::chrono::milliseconds start_limit_interval{10000};

// The pause before a respawn, and whether the floor raised it above what
// the retry policy asked for (the log says so).
struct RetryPause {
  std::chrono::milliseconds delay{0};
  bool raised_to_floor = false;
};

// The pause before the given respawn (1 for the first): delay_ms, doubled
// for each earlier attempt when backoff is on, never above max_delay_ms nor
// above max_duration_ms, and never below min_retry_delay. The retry is as
// make_plan made it, each duration from 0 to max_duration_ms.
[[nodiscard]] RetryPause retry_pause(const LaunchPlan::Retry& retry, std::int64_t attempt);
[[nodiscard]] std::chrono::milliseconds retry_delay(const LaunchPlan::Retry& retry,
                                                    std::int64_t attempt);

// One action's start limit: its starts counted within the window that the
// first of them opened. The window ends when its timer fires; the machine
// arms that timer and gives the window the arming's token, so a firing
// meant for an earlier window is told apart.
class StartWindow {
 public:
  [[nodiscard]] bool is_open() const { return token_ != 0; }
  [[nodiscard]] std::uint64_t token() const { return token_; }
  // Opens a window, with no start counted yet, whose timer was armed with
  // `token` (never 0).
  void open(std::uint64_t token);
  void count_start() { ++starts_; }
  // The window is open and holds start_limit_burst starts: no more now.
  [[nodiscard]] bool limit_reached() const { return is_open() && starts_ >= start_limit_burst; }
  // Forgets the count; true when a window was open, whose timer is then of
  // no further use.
  [[nodiscard]] bool close();
  // The window's timer fired with `token`: the window ends if the token is
  // still its own.
  void expire(std::uint64_t token);

 private:
  std::uint64_t token_ = 0;
  std::int64_t starts_ = 0;
};

}  // namespace kelo_proc_dev
