#include "runtime.hpp"

#include "reactor_wakeups.hpp"
#include <openrpc/connection_placement.hpp>
#include <openrpc/error_text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kelo_orv {
namespace {

namespace asio = boost::asio;
namespace execution = boost::asio::execution;
using kelo_proc_sdk::Error;

// The one form of a runtime that cannot be built: what failed, and the
// system's reason ("cannot start the runtime: Too many open files (os error
// 24)").
Error cannot_start(const boost::system::error_code& ec) {
  return Error{"cannot start the runtime: " + openrpc::error_text(ec), {}};
}

// The standard library reports errno values in the standard
// categories; as Boost error codes of the system category they read as the
// system's text with its number, like every other system error.
boost::system::error_code system_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return {ec.value(), boost::system::system_category()};
  return ec;
}

Error error_from(std::exception_ptr exception) {
  try {
    std::rethrow_exception(std::move(exception));
  } catch (const std::exception& e) {
    return Error{e.what(), {}};
  } catch (...) {
    return Error{"unknown exception", {}};
  }
}

class Pool;

// An io_context run by one thread alone, so that nothing that runs on it
// meets another thread. Its shutdown is reachable so that the pool can end
// every context's work before it destroys any of them: what is abandoned on
// one may hold an I/O object of another.
class WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

// One worker: its thread, its context, and what it has to do, as the pool
// counts it to choose where new work goes.
struct Worker {
  explicit Worker(Pool& owner) : pool(owner) {}

  // What other work this worker has than the handler `here` is running.
  [[nodiscard]] int load(const Worker* here) const {
    return queued.load(std::memory_order_relaxed) + connections.load(std::memory_order_relaxed) +
           (this != here && busy.load(std::memory_order_relaxed) ? 1 : 0);
  }

  Pool& pool;
  WorkerContext context;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running =
      asio::make_work_guard(context);
  WorkerThread thread;
  std::atomic<int> queued{0};       // handlers posted here and not yet started
  std::atomic<int> connections{0};  // connections placed here and not yet ended
  std::atomic<bool> busy{false};    // running a handler given to the pool
};

// The worker whose thread this is, if any.
thread_local Worker* this_worker = nullptr;

// Marks a worker busy while it runs a handler given to the pool; a handler
// run inline inside another counts once.
class Busy {
 public:
  explicit Busy(Worker& worker) : worker_(worker), outer_(worker.busy.load()) {
    worker_.busy.store(true, std::memory_order_relaxed);
  }
  ~Busy() { worker_.busy.store(outer_, std::memory_order_relaxed); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Worker& worker_;
  bool outer_;
};

// The workers of one run, started on demand by whoever needs one more (the
// main thread for the first, a worker for the others), and joined by the
// main thread once the path has finished.
//
// Where new work goes, a handler or a connection: to the thread asking if
// it has no other work (so a path that awaits one thing after another stays
// on one worker, and its calls with it); else to a started worker that has
// none; else to a new worker, while there may be more; else to the least
// loaded one, or the asking worker itself while it has at most a few more
// (a hand-over to another thread and back costs more than a short wait in
// line; with 256 calls in flight a margin of 4 measured better than 1).
class Pool {
 public:
  Pool(unsigned max, const StartThread& start_thread)
      : slots_(max), max_(max), start_thread_(start_thread) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    finish();
    // No worker can be claimed once finished: the count read now is final.
    const unsigned claimed = claimed_in(state_.load());
    for (unsigned seen = settled_.load(); seen != claimed; seen = settled_.load())
      settled_.wait(seen);
    for (unsigned i = 0; i < claimed; ++i) {
      if (Worker* worker = ready(i); worker != nullptr)
        worker->thread.join();
    }
    for (unsigned i = 0; i < claimed; ++i) {
      if (Worker* worker = ready(i); worker != nullptr)
        worker->context.shutdown();
    }
  }

  // Starts one more worker, if the maximum allows it and none has failed to
  // start before; nothing when it may not.
  [[nodiscard]] boost::system::result<Worker*> grow() {
    std::uint32_t state = state_.load();
    do {
      if ((state & (finished_bit | capped_bit)) != 0 || claimed_in(state) >= max_)
        return static_cast<Worker*>(nullptr);
    } while (!state_.compare_exchange_weak(state, state + 1));
    Slot& slot = slots_[claimed_in(state)];
    auto started = start(slot);
    if (!started) {
      // The runtime goes on with the workers it has.
      state_.fetch_or(capped_bit);
    } else {
      slot.ready.store(true);
      // A finish that ran meanwhile did not see this worker: stop it here.
      if ((state_.load() & finished_bit) != 0)
        slot.worker->context.stop();
    }
    settled_.fetch_add(1);
    settled_.notify_all();
    return started;
  }

  // Where a handler or a connection goes next (see the class comment).
  [[nodiscard]] Worker& choose() {
    Worker* here = worker_here();
    if (here != nullptr && here->load(here) == 0)
      return *here;
    Worker* least = nullptr;
    int least_load = 0;
    const unsigned claimed = claimed_in(state_.load());
    for (unsigned i = 0; i < claimed; ++i) {
      Worker* worker = ready(i);
      if (worker == nullptr)
        continue;
      const int load = worker->load(here);
      if (least == nullptr || load < least_load) {
        least = worker;
        least_load = load;
      }
    }
    if (least != nullptr && least_load == 0)
      return *least;
    if (auto grown = grow(); grown && *grown != nullptr)
      return **grown;
    if (here != nullptr && here->load(here) <= least_load + tolerated_excess)
      return *here;
    return least != nullptr ? *least : *ready(0);
  }

  // The context that I/O objects made from the pool's executor belong to:
  // the calling worker's, so that their completions stay on its thread.
  [[nodiscard]] asio::io_context& context_here() const noexcept {
    Worker* here = worker_here();
    return here != nullptr ? here->context : ready(0)->context;
  }

  [[nodiscard]] bool runs_this_thread() const noexcept { return worker_here() != nullptr; }

  // The path has finished: every worker stops, and the main thread, which
  // waits for this, joins them.
  void finish() {
    const std::uint32_t state = state_.fetch_or(finished_bit);
    for (unsigned i = 0; i < claimed_in(state); ++i) {
      if (Worker* worker = ready(i); worker != nullptr)
        worker->context.stop();
    }
    state_.notify_all();
  }

  void wait_until_finished() const {
    for (std::uint32_t state = state_.load(); (state & finished_bit) == 0; state = state_.load())
      state_.wait(state);
  }

 private:
  struct Slot {
    std::unique_ptr<Worker> worker;  // written by whoever claimed the slot
    std::atomic<bool> ready{false};  // the worker runs, and may be given work
  };

  class Placement;

  static constexpr int tolerated_excess = 4;
  static constexpr std::uint32_t finished_bit = std::uint32_t{1} << 31;
  static constexpr std::uint32_t capped_bit = std::uint32_t{1} << 30;
  [[nodiscard]] static unsigned claimed_in(std::uint32_t state) {
    return state & ~(finished_bit | capped_bit);
  }

  // The worker of this pool whose thread this is, if any.
  [[nodiscard]] Worker* worker_here() const noexcept {
    return this_worker != nullptr && &this_worker->pool == this ? this_worker : nullptr;
  }

  [[nodiscard]] Worker* ready(unsigned i) const noexcept {
    return slots_[i].ready.load() ? slots_[i].worker.get() : nullptr;
  }

  boost::system::result<Worker*> start(Slot& slot);

  std::vector<Slot> slots_;
  const unsigned max_;
  const StartThread& start_thread_;
  // The slots claimed, and whether the path has finished or a worker has
  // failed to start.
  std::atomic<std::uint32_t> state_{0};
  // The claimed slots whose start has succeeded or failed.
  std::atomic<unsigned> settled_{0};
};

// The pool's part in the transport: connections go where choose() says, and
// count as that worker's work until they end.
class Pool::Placement : public openrpc::ConnectionPlacement {
 public:
  explicit Placement(Worker& worker)
      : openrpc::ConnectionPlacement(worker.context), worker_(worker) {}

  asio::any_io_executor place(const asio::any_io_executor& /*current*/) override {
    Worker& chosen = worker_.pool.choose();
    chosen.connections.fetch_add(1, std::memory_order_relaxed);
    return chosen.context.get_executor();
  }

  void release() noexcept override { worker_.connections.fetch_sub(1, std::memory_order_relaxed); }

 private:
  Worker& worker_;
};

boost::system::result<Worker*> Pool::start(Slot& slot) {
  try {
    slot.worker = std::make_unique<Worker>(*this);
    // A timer makes the context open its descriptors (epoll, its wake-up and
    // timer descriptors) now, which it would otherwise do at the command's
    // first timer or socket: a worker that cannot have them, or cannot be
    // woken through them, fails here rather than sleep through its work.
    { const asio::steady_timer opens_descriptors(slot.worker->context); }
    if (const auto unwakeable = ensure_reactor_wakeups(slot.worker->context))
      return unwakeable;
    asio::add_service<openrpc::ConnectionPlacement>(slot.worker->context,
                                                    new Placement(*slot.worker));
  } catch (const std::bad_alloc&) {
    return boost::system::error_code(ENOMEM, boost::system::generic_category());
  } catch (const boost::system::system_error& e) {
    // An io_context that cannot get its descriptors (epoll, eventfd).
    return e.code();
  }
  Worker* worker = slot.worker.get();
  auto thread = start_thread_([worker] {
    this_worker = worker;
    worker->context.run();
  });
  if (!thread)
    return thread.error();
  worker->thread = std::move(*thread);
  return worker;
}

// The executor the path runs on. A handler given to it runs at once when the
// thread giving it is one of the pool's workers and may block, and otherwise
// goes where the pool chooses.
class PoolExecutor {
 public:
  explicit PoolExecutor(Pool& pool, bool never_blocks = false) noexcept
      : pool_(&pool), never_blocks_(never_blocks) {}

  [[nodiscard]] asio::io_context& query(execution::context_t /*unused*/) const noexcept {
    return pool_->context_here();
  }
  [[nodiscard]] execution::blocking_t query(execution::blocking_t /*unused*/) const noexcept {
    return never_blocks_ ? execution::blocking_t(execution::blocking.never)
                         : execution::blocking_t(execution::blocking.possibly);
  }
  [[nodiscard]] PoolExecutor require(execution::blocking_t::never_t /*unused*/) const noexcept {
    return PoolExecutor(*pool_, true);
  }
  [[nodiscard]] PoolExecutor require(execution::blocking_t::possibly_t /*unused*/) const noexcept {
    return PoolExecutor(*pool_, false);
  }

  template <class F>
  void execute(F&& f) const {
    if (!never_blocks_ && pool_->runs_this_thread()) {
      const Busy busy(*this_worker);
      std::forward<F>(f)();
      return;
    }
    Worker& target = pool_->choose();
    target.queued.fetch_add(1, std::memory_order_relaxed);
    asio::require(target.context.get_executor(), execution::blocking.never)
        .execute([&target, f = std::forward<F>(f)]() mutable {
          target.queued.fetch_sub(1, std::memory_order_relaxed);
          const Busy busy(target);
          std::move(f)();
        });
  }

  friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept {
    return a.pool_ == b.pool_ && a.never_blocks_ == b.never_blocks_;
  }

 private:
  Pool* pool_;
  bool never_blocks_;
};

}  // namespace

boost::system::result<WorkerThread> start_system_thread(std::function<void()> work) {
  return WorkerThread::start(std::move(work), worker_stack_size);
}

unsigned default_worker_count() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0)
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&mask)));
  return std::max(1u, std::thread::hardware_concurrency());
}

Outcome<> run_to_completion(const CommandOperation& command, unsigned max_workers,
                            const StartThread& start_thread) {
  max_workers = std::max(1u, max_workers);
  try {
    std::optional<Outcome<>> outcome;
    {
      Pool pool(max_workers, start_thread);
      if (auto first = pool.grow(); !first)
        return cannot_start(first.error());
      asio::co_spawn(
          PoolExecutor(pool), command(), [&](std::exception_ptr exception, Outcome<> result) {
            outcome = exception ? Outcome<>(error_from(std::move(exception))) : std::move(result);
            // Whatever the command left running ends with the runtime.
            pool.finish();
          });
      pool.wait_until_finished();
    }
    if (!outcome)
      return Error{"the runtime stopped before the command finished", {}};
    return std::move(*outcome);
  } catch (const boost::system::system_error& e) {
    return cannot_start(e.code());
  } catch (const std::system_error& e) {
    return cannot_start(system_error_code(e.code()));
  } catch (const std::exception& e) {
    return Error{e.what(), {}};
  }
}

}  // namespace kelo_orv
