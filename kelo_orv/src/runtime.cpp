#include "runtime.hpp"

#include <openrpc/error_text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelo_orv {
namespace {

namespace asio = boost::asio;
namespace execution = boost::asio::execution;
using kelo_proc_sdk::Error;
using kelo_proc_sdk::Result;

Error error_from(std::exception_ptr exception) {
  try {
    std::rethrow_exception(std::move(exception));
  } catch (const std::exception& e) {
    return Error{e.what(), {}};
  } catch (...) {
    return Error{"unknown exception", {}};
  }
}

class Workers;

// Which runtime's handler this thread is running, so that a handler run
// inline inside another counts its worker busy once.
thread_local const Workers* busy_in = nullptr;

// Decides when a worker more is wanted, and tells the waiting main thread,
// which alone starts and joins the threads.
//
// A worker is busy while it runs a handler; work is queued from being
// posted until a worker takes it. Work posted while no started worker is
// free for it asks for one more worker, up to the maximum. The thread that
// posts counts as free: it is about to hand its worker back (a coroutine
// that starts a task goes on to await it), so a path that awaits one thing
// after another never asks for a second worker.
class Workers {
 public:
  explicit Workers(unsigned max) : max_(max) {}

  template <class Inner, class F>
  void execute(const Inner& inner, F&& f) {
    if (asio::query(inner, execution::blocking) != execution::blocking.never &&
        inner.running_in_this_thread()) {
      const Busy busy(*this);
      std::forward<F>(f)();
      return;
    }
    grow_if_all_busy();
    queued_.fetch_add(1, std::memory_order_relaxed);
    inner.execute([this, f = std::forward<F>(f)]() mutable {
      queued_.fetch_sub(1, std::memory_order_relaxed);
      const Busy busy(*this);
      std::move(f)();
    });
  }

  // The state the main thread waits on: the number of workers wanted, and
  // whether the path has finished.
  [[nodiscard]] std::uint32_t state() const { return state_.load(); }
  void wait(std::uint32_t seen) const { state_.wait(seen); }
  [[nodiscard]] static unsigned wanted(std::uint32_t state) { return state & ~finished_bit; }
  [[nodiscard]] static bool finished(std::uint32_t state) { return (state & finished_bit) != 0; }

  void finish() {
    state_.fetch_or(finished_bit);
    state_.notify_one();
  }

  // A worker could not be started: the runtime stays on those it has.
  void cap_at(unsigned started) {
    max_.store(started);
    std::uint32_t state = state_.load();
    while (wanted(state) > started &&
           !state_.compare_exchange_weak(state, (state & finished_bit) | started)) {
    }
  }

 private:
  static constexpr std::uint32_t finished_bit = std::uint32_t{1} << 31;

  // Marks this thread's worker busy for the life of the object.
  class Busy {
   public:
    explicit Busy(Workers& workers)
        : workers_(workers), outer_(busy_in), counted_(busy_in != &workers) {
      if (counted_) {
        busy_in = &workers_;
        workers_.busy_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    ~Busy() {
      if (counted_) {
        workers_.busy_.fetch_sub(1, std::memory_order_relaxed);
        busy_in = outer_;
      }
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Workers& workers_;
    const Workers* outer_;
    bool counted_;
  };

  void grow_if_all_busy() {
    std::uint32_t state = state_.load();
    const int poster = busy_in == this ? 1 : 0;
    const int free = static_cast<int>(wanted(state)) - busy_.load(std::memory_order_relaxed) -
                     queued_.load(std::memory_order_relaxed) + poster;
    if (free > 0)
      return;
    while (!finished(state) && wanted(state) < max_.load()) {
      if (state_.compare_exchange_weak(state, state + 1)) {
        state_.notify_one();
        return;
      }
    }
  }

  std::atomic<unsigned> max_;
  std::atomic<std::uint32_t> state_{1};
  std::atomic<int> busy_{0};
  std::atomic<int> queued_{0};
};

// The io_context's executor, with every handler it is given counted by the
// runtime's workers. Properties are those of the wrapped executor.
template <class Inner>
class WorkerExecutor {
 public:
  WorkerExecutor(Inner inner, Workers& workers) noexcept
      : inner_(std::move(inner)), workers_(&workers) {}

  template <class Property>
  requires asio::can_query<const Inner&, Property>::value [[nodiscard]] decltype(auto) query(
      const Property& property) const noexcept {
    return asio::query(inner_, property);
  }

  template <class Property>
  requires asio::can_require<const Inner&, Property>::value [[nodiscard]] auto require(
      const Property& property) const noexcept {
    using Required = std::decay_t<decltype(asio::require(inner_, property))>;
    return WorkerExecutor<Required>(asio::require(inner_, property), *workers_);
  }

  template <class F>
  void execute(F&& f) const {
    workers_->execute(inner_, std::forward<F>(f));
  }

  friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.workers_ == b.workers_;
  }

 private:
  template <class>
  friend class WorkerExecutor;

  Inner inner_;
  Workers* workers_;
};

// The started threads, owned by the main thread alone, and joined on every
// way out.
class Threads {
 public:
  explicit Threads(asio::io_context& context) : context_(context) {}
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  ~Threads() {
    context_.stop();
    for (std::thread& thread : threads_) {
      if (thread.joinable())
        thread.join();
    }
  }

  [[nodiscard]] boost::system::result<void> start_one(const StartThread& start_thread) {
    auto started = start_thread([&context = context_] { context.run(); });
    if (!started)
      return started.error();
    threads_.push_back(std::move(*started));
    return {};
  }

  [[nodiscard]] unsigned count() const { return static_cast<unsigned>(threads_.size()); }

 private:
  asio::io_context& context_;
  std::vector<std::thread> threads_;
};

// Starts the workers that are asked for until the path has finished.
void serve(Workers& workers, Threads& threads, const StartThread& start_thread) {
  for (;;) {
    const std::uint32_t state = workers.state();
    if (Workers::finished(state))
      return;
    while (threads.count() < Workers::wanted(state)) {
      if (!threads.start_one(start_thread)) {
        workers.cap_at(threads.count());
        break;
      }
    }
    workers.wait(state);
  }
}

}  // namespace

boost::system::result<std::thread> start_system_thread(std::function<void()> work) {
  try {
    return boost::system::result<std::thread>(boost::system::in_place_value,
                                              std::thread(std::move(work)));
  } catch (const std::system_error& e) {
    // Spelled out: std::thread's constructor would take the error as work.
    return boost::system::result<std::thread>(boost::system::in_place_error,
                                              boost::system::error_code(e.code()));
  }
}

unsigned default_worker_count() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0)
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&mask)));
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<> run_to_completion(const PathOperation& path, unsigned max_workers,
                           const StartThread& start_thread) {
  max_workers = std::max(1u, max_workers);
  try {
    Workers workers(max_workers);
    std::optional<Result<>> outcome;
    asio::io_context context(static_cast<int>(max_workers));
    const WorkerExecutor executor(context.get_executor(), workers);
    asio::co_spawn(executor, path(), [&](std::exception_ptr exception, Result<> result) {
      outcome = exception ? Result<>(error_from(std::move(exception))) : std::move(result);
      // Whatever the path left running ends with the runtime.
      context.stop();
      workers.finish();
    });

    {
      Threads threads(context);
      if (auto first = threads.start_one(start_thread); !first)
        return Error{openrpc::error_text(first.error()), {}};
      serve(workers, threads, start_thread);
    }
    if (!outcome)
      return Error{"the runtime stopped before the command finished", {}};
    return std::move(*outcome);
  } catch (const std::system_error& e) {
    return Error{openrpc::error_text(e.code()), {}};
  } catch (const std::exception& e) {
    return Error{e.what(), {}};
  }
}

}  // namespace kelo_orv
