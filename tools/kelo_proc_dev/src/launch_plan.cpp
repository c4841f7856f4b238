/*
 * Checks a client's action spec and turns it into a plan with the defaults filled in. make_plan
 * walks the spec in a fixed order and returns at the first value it refuses, so a spec with two
 * mistakes reports one of them. A refusal pairs the member's dotted path with a text that reads on
 * from it. The numeric helpers let a missing value pass, and value_or supplies a default after the
 * check where there is one.
 */
#include <kelo_proc_dev/launch_plan.hpp>
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/signal_names.hpp>

#include <fmt/format.h>

#include <csignal>
#include <string_view>
#include <utility>

namespace kelo_proc_dev {
namespace sdk = kelo_proc_sdk;
namespace {

PlanRefusal refuse(std::string_view member, std::string_view what) {
  return {std::string(member), std::string(what)};
}

// A string that reaches exec or the environment must not hide a NUL: the
// C interfaces would silently cut it there and run something else.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

boost::system::result<void, PlanRefusal> check_not_negative(std::string_view member,
                                                            const std::optional<std::int64_t>& v) {
  if (v && *v < 0)
    return refuse(member, "must not be negative");
  return {};
}

// A time the manager arms a timer with: every later sum on the clock stays
// far from overflowing.
boost::system::result<void, PlanRefusal> check_duration(std::string_view member,
                                                        const std::optional<std::int64_t>& v) {
  if (auto checked = check_not_negative(member, v); !checked)
    return checked;
  // The limit itself is allowed; one millisecond more is refused.
  if (v && *v > max_duration_ms)
    return refuse(member, fmt::format("must be at most {} (one day)", max_duration_ms));
  return {};
}

boost::system::result<LaunchPlan::Retry, PlanRefusal> make_retry(const sdk::RetryPolicy& policy) {
  // A count, not a time, so the one-day limit does not apply to it.
  if (auto checked = check_not_negative("spec.retry_policy.max_attempts", policy.max_attempts);
      !checked)
    return checked.error();
  for (const auto& [member, value] : {
           std::pair{"spec.retry_policy.delay_ms", policy.delay_ms},
           std::pair{"spec.retry_policy.max_delay_ms", policy.max_delay_ms},
           std::pair{"spec.retry_policy.stability_period_ms", policy.stability_period_ms},
       }) {
    if (auto checked = check_duration(member, value); !checked)
      return checked.error();
  }
  LaunchPlan::Retry retry;
  // A missing max_delay_ms or max_attempts stays missing in the plan, while the other three get a
  // value here. An explicit 0 is kept, since value_or replaces absence alone.
  retry.delay_ms = policy.delay_ms.value_or(default_retry_delay_ms);
  retry.backoff = policy.backoff.value_or(false);
  retry.max_delay_ms = policy.max_delay_ms;
  retry.max_attempts = policy.max_attempts;
  retry.stability_period_ms = policy.stability_period_ms.value_or(0);
  return retry;
}

}  // namespace

boost::system::result<LaunchPlan, PlanRefusal> make_plan(const sdk::ActionSpec& spec) {
  if (spec.name.empty())
    return refuse("spec.name", "must not be empty");
  // Bytes, not characters: a two-byte UTF-8 letter counts twice.
  if (spec.name.size() > max_action_name_bytes) {
    return refuse("spec.name", fmt::format("must be at most {} bytes long", max_action_name_bytes));
  }
  if (spec.script.empty())
    return refuse("spec.script", "must not be empty");
  if (has_nul(spec.script))
    return refuse("spec.script", "must not contain NUL");
  // Leaving the interpreter out means the same as "exec", so the plan does not record it.
  if (spec.interpreter && *spec.interpreter != "exec") {
    return refuse("spec.interpreter",
                  fmt::format(R"(only "exec" is supported, not "{}")", *spec.interpreter));
  }
  LaunchPlan plan;
  plan.name = spec.name;
  plan.script = spec.script;
  if (spec.env) {
    for (const auto& [name, value] : *spec.env) {
      // The environment holds "name=value" strings, split at the first '='. A variable "A=B" with
      // value "c" would be read back as A with value "B=c".
      if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
        return refuse("spec.env", fmt::format(R"(bad variable name "{}")", name));
      }
      // The refusal names the variable but does not repeat its value.
      if (has_nul(value)) {
        return refuse(fmt::format("spec.env.{}", name), "must not contain NUL");
      }
    }
    plan.env = *spec.env;
  }
  plan.stop_signal = SIGTERM;
  if (spec.stop_signal) {
    const auto signal = signal_from_name(*spec.stop_signal);
    if (!signal) {
      return refuse("spec.stop_signal", fmt::format(R"(unknown signal "{}")", *spec.stop_signal));
    }
    plan.stop_signal = *signal;
  }
  if (auto checked = check_duration("spec.stop_timeout_ms", spec.stop_timeout_ms); !checked) {
    return checked.error();
  }
  plan.stop_timeout_ms = spec.stop_timeout_ms.value_or(default_stop_timeout_ms);
  // A policy that is present but empty still sets plan.retry, with the defaults from make_retry.
  if (spec.retry_policy) {
    auto retry = make_retry(*spec.retry_policy);
    if (!retry)
      return retry.error();
    plan.retry = *retry;
  }
  return plan;
}

}  // namespace kelo_proc_dev
