// The start limit's window on its own, for what the machine's tests cannot
// show: their stepper drops a disarmed timer, so it never delivers a firing
// that lost the race with its cancellation, as a real timer can.
#include <kelo_proc_dev/retry_timing.hpp>

#include <gtest/gtest.h>

namespace kelo_proc_dev {
namespace {

// The window was closed (a restart) and a new one opened and filled; the
// closed window's timer fires late. Only the new window's own timer ends it.
TEST(StartWindow, ALateFiringOfAClosedWindowLeavesTheNextOneCounting) {
  StartWindow window;
  window.open(1);
  window.count_start();
  ASSERT_TRUE(window.close());
  window.open(2);
  for (std::int64_t start = 0; start < start_limit_burst; ++start) {
    EXPECT_FALSE(window.limit_reached()) << start;
    window.count_start();
  }
  window.expire(1);
  EXPECT_TRUE(window.limit_reached());
  window.expire(2);
  EXPECT_FALSE(window.is_open());
  EXPECT_FALSE(window.limit_reached());
  EXPECT_FALSE(window.close());  // its timer has fired: nothing to disarm
}

}  // namespace
}  // namespace kelo_proc_dev
