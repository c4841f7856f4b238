// What the manager runs for one action, and the one place that makes it from
// a stored action definition: every check of a definition and every default
// live here, so that action.set refuses exactly what it refuses, a state read
// at start-up is checked as the calls that stored it were, and the supervisor
// takes a plan's values as they are (each duration at most max_duration_ms).
#pragma once

#include <kelo_proc_sdk/records.hpp>

#include <boost/system/result.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kelo_proc_dev {

// What the manager needs to start one action's process.
struct LaunchPlan {
  std::string name;
  std::string script;
  std::map<std::string, std::string> env;
  int stop_signal = 0;
  std::int64_t stop_timeout_ms = 0;
  struct Retry {
    std::int64_t delay_ms = 0;
    bool backoff = false;
    std::optional<std::int64_t> max_delay_ms;
    // Respawns allowed after a process ends on its own; nothing = no bound.
    std::optional<std::int64_t> max_attempts;
    std::int64_t stability_period_ms = 0;
  };
  // Nothing: a process that ends is not started again.
  std::optional<Retry> retry;
};

// Why a spec cannot be run: the member at fault, such as
// "spec.stop_signal", and what is wrong with it. The methods show it after
// "Invalid params: ", a state read at start-up after the entry's place.
struct PlanRefusal {
  std::string member;
  std::string what;
};

// What the manager will run for an action, or why it cannot.
[[nodiscard]] boost::system::result<LaunchPlan, PlanRefusal> make_plan(
    const kelo_proc_sdk::ActionSpec& spec);

}  // namespace kelo_proc_dev
