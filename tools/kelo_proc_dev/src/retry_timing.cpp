/*
 * Works out how long to wait before a retry and tracks one window of starts by its token. Delays
 * are computed in 64-bit milliseconds, capped first and raised to the floor last.
 */
#include <kelo_proc_dev/limits.hpp>
#include <kelo_proc_dev/retry_timing.hpp>

#include <algorithm>

namespace kelo_proc_dev {

using std::chrono::milliseconds;

namespace {

// The pause retry_policy asks for, before the floor.
milliseconds requested_delay(const LaunchPlan::Retry& retry, std::int64_t attempt) {
  const std::int64_t cap = retry.max_delay_ms.value_or(max_duration_ms);
  std::int64_t delay = retry.delay_ms;
  if (retry.backoff) {
    // Doubled only while below the cap, itself at most max_duration_ms: the
    // doubling cannot overflow.
    for (std::int64_t i = 1; i < attempt && delay < cap; ++i)
      delay *= 2;
  }
  // The last doubling may pass the cap: 100 ms with a cap of 1000 reaches 1600 at attempt 5 and is
  // cut to 1000.
  return milliseconds(std::min(delay, cap));
}

}  // namespace

RetryPause retry_pause(const LaunchPlan::Retry& retry, std::int64_t attempt) {
  const milliseconds requested = requested_delay(retry, attempt);
  const milliseconds delay = std::max(requested, min_retry_delay);
  // The flag tells the caller that the floor lengthened the requested pause.
  return {delay, requested < delay};
}

milliseconds retry_delay(const LaunchPlan::Retry& retry, std::int64_t attempt) {
  return retry_pause(retry, attempt).delay;
}

void StartWindow::open(std::uint64_t token) {
  token_ = token;
  starts_ = 0;
}

bool StartWindow::close() {
  if (token_ == 0)
    return false;
  token_ = 0;
  starts_ = 0;
  return true;
}

// A token from an earlier window changes nothing, so a late expiry cannot end a newer one. Zero
// means no window is open.
void StartWindow::expire(std::uint64_t token) {
  if (token == 0 || token != token_)
    return;
  token_ = 0;
  starts_ = 0;
}

}  // namespace kelo_proc_dev
