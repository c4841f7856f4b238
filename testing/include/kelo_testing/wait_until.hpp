// Bounded waiting for a condition that a test cannot be told about, such as
// a process that ends or a line that appears in another program's log: it
// polls, and the deadline makes a condition that never holds fail the test
// rather than hang the suite.
#pragma once

#include <chrono>
#include <functional>

namespace kelo_testing {

// Polls the condition every 10 ms until it holds or the time is up.
[[nodiscard]] bool wait_until(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kelo_testing
