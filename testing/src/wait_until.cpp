/*
 * Polls a condition until it holds or the limit passes.
 */
#include <kelo_testing/wait_until.hpp>

#include <thread>

namespace kelo_testing {

namespace {

constexpr std::chrono::milliseconds poll_interval(10);

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a zero limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(poll_interval);
  }
  return true;
}

}  // namespace kelo_testing
