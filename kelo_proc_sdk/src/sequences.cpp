#include <kelo_proc_sdk/sequences.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace kelo_proc_sdk {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

template <class... Args>
Error failure(boost::system::error_code code, fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...), {}, code};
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
  TimeLimit(std::string_view name, std::string_view phase, detail::SequenceLimit limit,
            SequenceError timed_out)
      : name_(name), phase_(phase), limit_(std::move(limit)), timed_out_(timed_out) {}

  // The reply deadline of a call that starts now.
  [[nodiscard]] openrpc::ReplyDeadline call() const {
    if (!limit_.length)
      return std::nullopt;
    return openrpc::ReplyDeadline::within(*limit_.length);
  }

  // Starts the wait for the state: the deadline the polls are tested against.
  void start_wait() {
    if (limit_.length)
      deadline_ = Clock::now() + *limit_.length;
  }

  [[nodiscard]] bool expired() const { return deadline_ && Clock::now() > *deadline_; }

  [[nodiscard]] Error timeout() const {
    return failure(timed_out_, "{}: {} timeout ({})", name_, phase_, limit_.text);
  }

 private:
  std::string_view name_;
  std::string_view phase_;
  detail::SequenceLimit limit_;
  SequenceError timed_out_;
  std::optional<Clock::time_point> deadline_;
};

// A limit too large for a timer (about 68 years and more) means none.
constexpr std::uint64_t longest_limit_seconds = std::uint64_t{1} << 31;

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
    SequenceError failed, bool (*reached)(const std::optional<std::string>&)) {
  limit.start_wait();
  for (;;) {
    if (limit.expired())
      co_return limit.timeout();
    auto status = co_await client.service_status(name, limit.call());
    if (!status)
      co_return failure(status.error().code(), "service_status failed: {}", status.error());
    if (reached(status->state))
      co_return std::move(*status);
    if (is_failed(status->state)) {
      co_return failure(failed, "{}: {} failed — state '{}'", name, phase, *status->state);
    }
    co_await pause(status_poll_interval);
  }
}

std::string pid_text(const std::optional<std::int64_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// error_category has a protected non-virtual destructor by design: categories
// are never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class SequenceCategory final : public boost::system::error_category {
 public:
  constexpr SequenceCategory() noexcept : error_category(0x6b656c6f70726f63) {}

  [[nodiscard]] const char* name() const noexcept override { return "kelo_proc_sdk"; }

  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<SequenceError>(value)) {
      case SequenceError::startup_timeout:
        return "service did not start in time";
      case SequenceError::startup_failed:
        return "service failed to start";
      case SequenceError::stop_timeout:
        return "service did not stop in time";
      case SequenceError::stop_failed:
        return "service failed to stop";
    }
    return fmt::format("sequence error {}", value);
  }

  [[nodiscard]] boost::system::error_condition default_error_condition(
      int value) const noexcept override {
    switch (static_cast<SequenceError>(value)) {
      case SequenceError::startup_timeout:
      case SequenceError::stop_timeout:
        return boost::system::errc::timed_out;
      default:
        return {value, *this};
    }
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& sequence_category() noexcept {
  static const SequenceCategory instance;
  return instance;
}

boost::system::error_code make_error_code(SequenceError value) noexcept {
  return {static_cast<int>(value), sequence_category()};
}

namespace detail {

SequenceLimit limit_of_seconds(std::uint64_t seconds) {
  SequenceLimit limit{std::nullopt, fmt::format("{}s", seconds)};
  if (seconds < longest_limit_seconds)
    limit.length = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
  return limit;
}

SequenceLimit limit_of(std::chrono::duration<long double> length) {
  if (!(length < std::chrono::duration<long double>(longest_limit_seconds)))
    return {std::nullopt, "no limit"};
  if (length <= length.zero())
    return {Clock::duration::zero(), "0s"};
  const auto exact = std::chrono::ceil<Clock::duration>(length);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(exact).count();
  return {exact, ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms)};
}

asio::awaitable<Result<>> register_and_start_within(const OpenRpcClient& client,
                                                    ServiceRegistration registration,
                                                    std::string name, SequenceLimit time_limit,
                                                    OutputLine output) {
  TimeLimit limit(name, "startup", std::move(time_limit), SequenceError::startup_timeout);
  for (ActionSpec& spec : registration.actions) {
    std::string action_name = spec.name;
    auto set = co_await client.action_set(std::move(spec), limit.call());
    if (!set) {
      co_return failure(set.error().code(), "action_set failed for {}: {}", action_name,
                        set.error());
    }
  }
  auto service = co_await client.service_set(std::move(registration.context_name),
                                             std::move(registration.service), limit.call());
  if (!service)
    co_return failure(service.error().code(), "service_set failed for {}: {}", name,
                      service.error());
  auto restart = co_await client.service_restart(name, limit.call());
  if (!restart)
    co_return failure(restart.error().code(), "service_restart failed for {}: {}", name,
                      restart.error());

  auto running = co_await watch_status(client, name, limit, "startup",
                                       SequenceError::startup_failed, is_running);
  if (!running)
    co_return running.error();
  output(fmt::format("{} started (pid: {})\n", name, pid_text(running->pid)));
  co_return Result<>();
}

asio::awaitable<Result<>> stop_and_wait_within(const OpenRpcClient& client, std::string name,
                                               SequenceLimit time_limit, OutputLine output) {
  TimeLimit limit(name, "stop", std::move(time_limit), SequenceError::stop_timeout);
  auto status = co_await client.service_status(name, limit.call());
  if (!status)
    co_return failure(status.error().code(), "service_status failed for {}: {}", name,
                      status.error());
  if (is_stopped_before_stop(status->state)) {
    output(fmt::format("{} is already stopped\n", name));
    co_return Result<>();
  }
  auto stop = co_await client.service_stop(name, limit.call());
  if (!stop)
    co_return failure(stop.error().code(), "service_stop failed for {}: {}", name, stop.error());

  auto stopped =
      co_await watch_status(client, name, limit, "stop", SequenceError::stop_failed, is_stopped);
  if (!stopped)
    co_return stopped.error();
  output(fmt::format("{} stopped\n", name));
  co_return Result<>();
}

asio::awaitable<Result<>> spawned_sequence(asio::awaitable<Result<>> sequence) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(sequence);
}

Error sequence_fault(const std::exception_ptr& fault) {
  const auto error = fault_error(fault);
  return Error{fmt::format("the sequence failed: {}", error), {}, error.code()};
}

}  // namespace detail

asio::awaitable<Result<>> register_and_start(const OpenRpcClient& client,
                                             ServiceRegistration registration, std::string name,
                                             std::uint64_t startup_timeout_seconds,
                                             OutputLine output) {
  return detail::register_and_start_within(client, std::move(registration), std::move(name),
                                           detail::limit_of_seconds(startup_timeout_seconds),
                                           std::move(output));
}

asio::awaitable<Result<>> stop_and_wait(const OpenRpcClient& client, std::string name,
                                        std::uint64_t limit_seconds, OutputLine output) {
  return detail::stop_and_wait_within(client, std::move(name),
                                      detail::limit_of_seconds(limit_seconds), std::move(output));
}

}  // namespace kelo_proc_sdk
