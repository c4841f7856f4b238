// How the supervisor's machine names what it runs: a service by its context
// and name, each action by an id of its own, which also names the action's
// timers. The machine, its bookkeeping of each run and their callers use
// them.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace kelo_proc_dev {

// A service is addressed by its context and its name.
struct ServiceKey {
  std::string context;
  std::string name;
  friend auto operator<=>(const ServiceKey&, const ServiceKey&) = default;
};

// Each action the machine runs has an id of its own, never reused; it also
// names the action's timer, and with the top bit set the timer of its start
// limit's window. The shutdown's timer has id 0.
using ActionId = std::uint64_t;
using TimerId = std::uint64_t;
inline constexpr TimerId shutdown_timer = 0;
inline constexpr TimerId start_window_bit = TimerId{1} << 63;

}  // namespace kelo_proc_dev
