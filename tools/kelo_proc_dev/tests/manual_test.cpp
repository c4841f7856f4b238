// The numbers that kelo_proc_dev(1) gives its users, read from the manual's
// source and held against the code's defaults and limits, so that a value
// changed in one and not the other fails here rather than in someone's
// service.
#include <kelo_log/rotating_file.hpp>
#include <kelo_proc_dev/launch_plan.hpp>
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/log.hpp>
#include <kelo_proc_dev/open_files.hpp>
#include <kelo_proc_dev/output_pump.hpp>
#include <kelo_proc_dev/retry_timing.hpp>
#include <kelo_proc_dev/server.hpp>
#include <kelo_proc_dev/supervisor_machine.hpp>
#include <kelo_testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

namespace kelo_proc_dev {
namespace {

// The manual's source with every run of white space as one space, so that
// a sentence reads the same wherever its lines break.
std::string manual_text() {
  return std::regex_replace(kelo_testing::read_file(KELO_PROC_DEV_MANUAL), std::regex(R"(\s+)"),
                            " ");
}

// What the first group of `pattern` captures in the manual, or "" if the
// manual has no such sentence.
std::string stated(const std::string& manual, const char* pattern) {
  std::smatch match;
  if (!std::regex_search(manual, match, std::regex(pattern)))
    return "";
  return match[1].str();
}

TEST(Manual, StatesTheDefaultsAndLimitsThatTheCodeHas) {
  const std::string manual = manual_text();
  ASSERT_FALSE(manual.empty()) << "cannot read " << KELO_PROC_DEV_MANUAL;

  kelo_proc_sdk::ActionSpec spec;
  spec.name = "a";
  spec.script = "/bin/a";
  const auto plan = make_plan(spec);
  ASSERT_TRUE(plan);
  const ServerOptions options;

  struct Case {
    const char* pattern;
    std::uint64_t code;
  };
  const Case cases[] = {
      {R"("stop_timeout_ms" \(default ([0-9]+), then SIGKILL\))",
       static_cast<std::uint64_t>(plan->stop_timeout_ms)},
      {R"(waits at least ([0-9]+) ms first)", static_cast<std::uint64_t>(min_retry_delay.count())},
      {R"(started ([0-9]+) times within)", static_cast<std::uint64_t>(start_limit_burst)},
      {R"(times within ([0-9]+) seconds)",
       static_cast<std::uint64_t>(
           std::chrono::duration_cast<std::chrono::seconds>(start_limit_interval).count())},
      {R"(is at most ([0-9]+) ms, one day)", static_cast<std::uint64_t>(max_duration_ms)},
      {R"(an action name is at most ([0-9]+) bytes)", max_action_name_bytes},
      {R"(At most ([0-9]+) actions)", max_actions},
      {R"(actions and ([0-9]+) services)", max_services},
      {R"(one definition at most ([0-9]+) bytes)", max_definition_bytes},
      {R"(the whole state \(the sum of its definitions\) at most ([0-9]+) bytes)", max_state_bytes},
      {R"(\(default ([0-9]+) bytes, 10 MiB\))", options.action_log_max_bytes},
      {R"(_bytes_ \(default ([0-9]+), 10 MiB; 0: never\))", options.action_log_max_bytes},
      {R"(\(default [0-9]+ bytes, ([0-9]+) MiB\))", options.action_log_max_bytes >> 20},
      {R"(\(see \*ACTION LOGS\*\)\. At most ([0-9]+))", max_action_log_max_bytes},
      {R"(to _\.([0-9]+)_, the oldest one dropped)",
       static_cast<std::uint64_t>(kelo_log::kept_old_files)},
      {R"(until ([0-9]+) KiB of it are held)", max_held_line_bytes / 1024},
      {R"(written nothing for ([0-9]+) ms)", static_cast<std::uint64_t>(held_line_wait.count())},
      {R"(milliseconds, from 1 to [0-9]+ \(default ([0-9]+)\))",
       static_cast<std::uint64_t>(options.request_timeout.count())},
      {R"(milliseconds, from 1 to ([0-9]+))", static_cast<std::uint64_t>(max_duration_ms)},
      {R"(has not ended its tree ([0-9]+) ms after the order)",
       static_cast<std::uint64_t>(keeper_answer_limit.count())},
      {R"(It serves at most ([0-9]+) connections at once)", max_connections},
      {R"(for at most _seconds_ \(0 to ([0-9]+)\))", max_wait_seconds},
      {R"(each action's log \(0 to ([0-9]+), default [0-9]+\))", max_tail_lines},
      {R"(each action's log \(0 to [0-9]+, default ([0-9]+)\))", default_tail_lines},
      {R"(file past ([0-9]+) MiB the file is moved to _path\.1_)", max_log_file_bytes >> 20},
      {R"(\*([0-9]+)\* Another \*kelo_proc_dev\* holds the socket's path)",
       static_cast<std::uint64_t>(socket_taken_status)},
      {R"(\(\*RestartPreventExitStatus=([0-9]+)\*\))",
       static_cast<std::uint64_t>(socket_taken_status)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stated(manual, c.pattern), std::to_string(c.code)) << c.pattern;

  // The signal by its name, as the manual and the action's "stop_signal" give it.
  EXPECT_EQ(stated(manual, R"("stop_signal" \(default SIG([A-Z]+)\))"),
            sigabbrev_np(plan->stop_signal));
}

}  // namespace
}  // namespace kelo_proc_dev
