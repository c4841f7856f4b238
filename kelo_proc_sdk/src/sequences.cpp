#include <kelo_proc_sdk/sequences.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace kelo_proc_sdk {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

template <class... Args>
Error failure(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...), {}};
}

bool is_one_of(const std::optional<std::string>& state,
               std::initializer_list<std::string_view> words) {
  if (!state)
    return false;
  for (std::string_view word : words) {
    if (*state == word)
      return true;
  }
  return false;
}

// State words, compared exactly (case and whole text).
bool is_running(const std::optional<std::string>& state) {
  return is_one_of(state, {"running", "ok"});
}
bool is_failed(const std::optional<std::string>& state) {
  return is_one_of(state, {"error", "failed"});
}
bool is_stopped(const std::optional<std::string>& state) {
  return is_one_of(state, {"exited", "halted"});
}
// Before a stop request, a service that was never started counts as stopped too.
bool is_stopped_before_stop(const std::optional<std::string>& state) {
  return is_one_of(state, {"created", "exited", "halted"});
}

// The time limit of a sequence (30 s to start, 15 s to stop), in its two
// uses.
//
// The wait for the state is what the limit promises: how long the service
// may take, counted once the request that sets it going (the restart, the
// stop) has succeeded, and tested only before each poll. A poll that starts
// in time runs to its end, so a process manager that is slow to answer but
// works gets the whole limit for the service itself.
//
// Each call on its own is bounded by the same limit, counted from when it
// starts, so that a peer that never answers still ends the sequence: that
// call fails with its own message, which names the limit ("no response
// within 15s"). The deadline carries the limit as a length, so the message
// names it as given even when the call starts late on a loaded machine. The
// transport knows no limit of its own; the bound lives here, with the
// promise.
class TimeLimit {
 public:
  TimeLimit(std::string_view name, std::string_view phase, std::uint64_t seconds)
      : name_(name), phase_(phase), seconds_(seconds) {}

  // The reply deadline of a call that starts now.
  [[nodiscard]] openrpc::ReplyDeadline call() const {
    if (!length_)
      return std::nullopt;
    return openrpc::ReplyDeadline::within(*length_);
  }

  // Starts the wait for the state: the deadline the polls are tested against.
  void start_wait() {
    if (length_)
      deadline_ = Clock::now() + *length_;
  }

  [[nodiscard]] bool expired() const { return deadline_ && Clock::now() > *deadline_; }

  [[nodiscard]] Error timeout() const {
    return failure("{}: {} timeout ({}s)", name_, phase_, seconds_);
  }

 private:
  std::string_view name_;
  std::string_view phase_;
  std::uint64_t seconds_;
  std::optional<std::chrono::seconds> length_ = length_of(seconds_);
  std::optional<Clock::time_point> deadline_;

  // A limit too large for a timer (about 68 years and more) means none.
  static std::optional<std::chrono::seconds> length_of(std::uint64_t seconds) {
    constexpr std::uint64_t longest = std::uint64_t{1} << 31;
    if (seconds >= longest)
      return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
  }
};

asio::awaitable<void> pause(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // A cut-short pause only makes the next poll come sooner; the deadline
  // still bounds the loop.
  [[maybe_unused]] auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls service.status for `name` until `reached` holds for its state, a
// failed state shows, or the wait's deadline passes; `phase` ("startup",
// "stop") names the wait in the messages. The deadline is taken now and the
// first poll made at once; the deadline is tested before each poll.
asio::awaitable<Result<ServiceStatusOutput>> watch_status(
    const OpenRpcClient& client, const std::string& name, TimeLimit& limit, std::string_view phase,
    bool (*reached)(const std::optional<std::string>&)) {
  limit.start_wait();
  for (;;) {
    if (limit.expired())
      co_return limit.timeout();
    auto status = co_await client.service_status(name, limit.call());
    if (!status)
      co_return failure("service_status failed: {}", status.error());
    if (reached(status->state))
      co_return std::move(*status);
    if (is_failed(status->state)) {
      co_return failure("{}: {} failed — state '{}'", name, phase, *status->state);
    }
    co_await pause(status_poll_interval);
  }
}

std::string pid_text(const std::optional<std::int64_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

}  // namespace

asio::awaitable<Result<>> register_and_start(const OpenRpcClient& client,
                                             ServiceRegistration registration, std::string name,
                                             std::uint64_t startup_timeout_seconds,
                                             OutputLine output) {
  TimeLimit limit(name, "startup", startup_timeout_seconds);
  for (ActionSpec& spec : registration.actions) {
    std::string action_name = spec.name;
    auto set = co_await client.action_set(std::move(spec), limit.call());
    if (!set)
      co_return failure("action_set failed for {}: {}", action_name, set.error());
  }
  auto service = co_await client.service_set(std::move(registration.context_name),
                                             std::move(registration.service), limit.call());
  if (!service)
    co_return failure("service_set failed for {}: {}", name, service.error());
  auto restart = co_await client.service_restart(name, limit.call());
  if (!restart)
    co_return failure("service_restart failed for {}: {}", name, restart.error());

  auto running = co_await watch_status(client, name, limit, "startup", is_running);
  if (!running)
    co_return running.error();
  output(fmt::format("{} started (pid: {})\n", name, pid_text(running->pid)));
  co_return Result<>();
}

asio::awaitable<Result<>> stop_and_wait(const OpenRpcClient& client, std::string name,
                                        std::uint64_t limit_seconds, OutputLine output) {
  TimeLimit limit(name, "stop", limit_seconds);
  auto status = co_await client.service_status(name, limit.call());
  if (!status)
    co_return failure("service_status failed for {}: {}", name, status.error());
  if (is_stopped_before_stop(status->state)) {
    output(fmt::format("{} is already stopped\n", name));
    co_return Result<>();
  }
  auto stop = co_await client.service_stop(name, limit.call());
  if (!stop)
    co_return failure("service_stop failed for {}: {}", name, stop.error());

  auto stopped = co_await watch_status(client, name, limit, "stop", is_stopped);
  if (!stopped)
    co_return stopped.error();
  output(fmt::format("{} stopped\n", name));
  co_return Result<>();
}

}  // namespace kelo_proc_sdk
