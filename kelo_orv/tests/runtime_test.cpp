/*
 * Drives run_to_completion from a plain test thread: it takes a callable that makes a coroutine,
 * the path, runs that on worker threads and hands its outcome back. The first tests cover
 * outcomes, escaping exceptions and work still pending when the path returns. The RuntimeWorkers
 * tests watch how many workers start: paths sample the process's thread count into a shared Seen,
 * and the peak is compared with a baseline. The baseline must be taken before the run, once
 * earlier threads are gone. Two tests pass in a thread starter that refuses, and the last times
 * overlapping sends.
 */
#include "runtime.hpp"

#include <kelo_testing/fake_peer.hpp>
#include <kelo_testing/temp_dir.hpp>
#include <kelo_testing/wait_until.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace kelo_orv {
namespace {

namespace asio = boost::asio;
using kelo_proc_sdk::Error;
template <class T = void>
using Result = Outcome<T>;
using namespace std::chrono_literals;

TEST(Runtime, ReturnsWhatThePathReturns) {
  const auto ok = run_to_completion([]() -> asio::awaitable<Result<>> { co_return Result<>{}; });
  EXPECT_TRUE(ok);

  const auto failed = run_to_completion([]() -> asio::awaitable<Result<>> {
    co_return Error{"top", {"cause"}};
  });
  ASSERT_FALSE(failed);
  // std::get throws when the failure holds another alternative, such as a Stop, so this line
  // checks the kind of failure as well as its text.
  EXPECT_EQ(std::get<Error>(failed.error()).message, "top");
  EXPECT_EQ(std::get<Error>(failed.error()).causes, std::vector<std::string>{"cause"});
}

TEST(Runtime, AnEscapingExceptionBecomesAnError) {
  const auto result = run_to_completion([]() -> asio::awaitable<Result<>> {
    throw std::runtime_error("escaped");
    // Never reached, but a co_return makes the lambda a coroutine; without it the exception would
    // leave the call that creates the path, not the running path.
    co_return Result<>{};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<Error>(result.error()).message, "escaped");
}

TEST(Runtime, ThePathRunsOnWorkersWhileTheCallerWaits) {
  const std::thread::id caller = std::this_thread::get_id();
  // Needs no lock: the worker writes it before the path ends, and the caller reads it only after
  // run_to_completion has returned.
  std::thread::id ran_on;
  ASSERT_TRUE(run_to_completion([&]() -> asio::awaitable<Result<>> {
    ran_on = std::this_thread::get_id();
    co_return Result<>{};
  }));
  EXPECT_NE(ran_on, caller);
}

// Four handlers that each hold their thread until all four run at once can
// only finish on four workers.
TEST(Runtime, WorkersRunHandlersSideBySide) {
  constexpr int handlers = 4;
  // `arrived` counts handlers that have begun, `met` those that saw all four begun, and `done`
  // those that have finished, whether they met or not.
  struct Counts {
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    std::atomic<int> done{0};
  };
  auto counts = std::make_shared<Counts>();
  const auto result = run_to_completion(
      [counts]() -> asio::awaitable<Result<>> {
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < handlers; ++i) {
          asio::post(executor, [counts] {
            ++counts->arrived;
            // Bounds the spin. With three workers `arrived` would stick at 3, and the test would
            // then fail on `met` after 10 s rather than hang.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (counts->arrived < handlers && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::yield();
            }
            if (counts->arrived >= handlers)
              ++counts->met;
            ++counts->done;
          });
        }
        // Waiting on a timer suspends the path and gives its worker back. Blocking here would
        // occupy one of the four workers, and the fourth handler could not start.
        asio::steady_timer pause(executor);
        while (counts->done < handlers) {
          pause.expires_after(5ms);
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return Result<>{};
      },
      handlers);
  EXPECT_TRUE(result);
  EXPECT_EQ(counts->met, handlers);
}

TEST(Runtime, TasksLeftBehindEndWithTheRuntime) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto result = run_to_completion([finished]() -> asio::awaitable<Result<>> {
    auto executor = co_await asio::this_coro::executor;
    // The task is detached and nobody awaits it, so its 20 s timer is still pending when the path
    // returns. A runtime that waited for it would find the flag set to true.
    asio::co_spawn(
        executor,
        [finished]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 20s);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          *finished = true;
        },
        asio::detached);
    co_return Result<>{};
  });
  EXPECT_TRUE(result);
  EXPECT_FALSE(*finished);
}

// ---- Workers started on demand ----

// The threads the process has right now.
unsigned thread_count() {
  // Each entry is one thread of this process, the calling one included, so a single-threaded
  // process gives 1.
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<unsigned>(std::distance(begin(tasks), end(tasks)));
}

// The thread count once it has come down to `expected`, or after a bounded
// wait: a joined thread can stay listed for a moment after it has ended.
unsigned settled_thread_count(unsigned expected) {
  (void)kelo_testing::wait_until([expected] { return thread_count() == expected; });
  // Read afresh whether or not the wait succeeded, so that a failed comparison in the caller shows
  // the real count.
  return thread_count();
}

// Counts the processors the calling thread may run on, not those installed: under a mask of two
// processors it returns 2 on a larger machine.
unsigned processors_in_mask() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  return static_cast<unsigned>(CPU_COUNT(&mask));
}

// What a path saw: the most threads the process had while it ran, and the
// workers its handlers ran on.
struct Seen {
  std::atomic<unsigned> peak_threads{0};
  std::set<std::thread::id> workers;  // written only by the path's strand
  void sample() {
    unsigned now = thread_count();
    unsigned peak = peak_threads.load();
    // A failed exchange reloads `peak`. If this thread saw 4 and another has just stored 5, the
    // loop ends and 5 stays, so the peak never goes down.
    while (now > peak && !peak_threads.compare_exchange_weak(peak, now)) {
    }
  }
};

// Suspends the coroutine without holding a worker. as_tuple turns a timer error into a returned
// value, so the wait does not throw it.
asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sampled_pause(std::shared_ptr<Seen> seen) {
  seen->sample();
  co_await pause(1ms);
  seen->sample();
}

// A command's shape: one step after another, each a task started on a
// strand of its own and awaited, as a call and its connection are.
asio::awaitable<Result<>> sequential_path(std::shared_ptr<Seen> seen) {
  // There is never more than one step to run, so one worker is enough; twenty rounds give a
  // needless second one many chances to show in the peak.
  for (int step = 0; step < 20; ++step) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, sampled_pause(seen), asio::use_awaitable);
    seen->sample();
  }
  co_return Result<>{};
}

// `tasks` handlers that each hold their worker for a while, posted at once.
asio::awaitable<Result<>> blocking_tasks(std::shared_ptr<Seen> seen, int tasks,
                                         std::shared_ptr<std::atomic<int>> done) {
  auto executor = co_await asio::this_coro::executor;
  // The handlers run in parallel but std::set is not thread-safe, so the inserts are posted
  // through this one strand.
  auto record = asio::make_strand(executor);
  for (int i = 0; i < tasks; ++i) {
    asio::post(executor, [seen, done, record] {
      seen->sample();
      // Blocks the thread on purpose: a worker held here cannot take the next task, which creates
      // the demand for another. The second sample catches workers started meanwhile.
      std::this_thread::sleep_for(150ms);
      seen->sample();
      // The id is taken in the capture, on the worker that slept; the posted handler may itself
      // run on a different one.
      asio::post(record, [seen, done, id = std::this_thread::get_id()] {
        seen->workers.insert(id);
        // Counted after the insert, so once the path sees all tasks done, each id is in the set.
        ++*done;
      });
    });
  }
  // Running out of time still returns success; the tests notice it by comparing `done` with the
  // number of tasks.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (*done < tasks && std::chrono::steady_clock::now() < deadline)
    co_await pause(5ms);
  co_return Result<>{};
}

TEST(RuntimeWorkers, StartOnDemandUpToTheMaximum) {
  const unsigned mask = processors_in_mask();
  ASSERT_EQ(default_worker_count(), std::max(1u, mask));
  // Set when the test runs under taskset, which the mask must honour.
  if (const char* expected = std::getenv("KELO_TEST_PROCESSORS")) {
    EXPECT_EQ(default_worker_count(), static_cast<unsigned>(std::atoi(expected)));
  }

  struct Case {
    const char* name;
    int blocking;          // handlers that hold a worker; 0 for a sequential path
    unsigned max_workers;  // 0 for the default
    unsigned expected;     // workers started
  };
  // The path is suspended while it waits and needs no worker of its own, so one task beside it
  // expects 1. With four processors, "more tasks than processors" posts 7 tasks and expects 4
  // workers.
  const Case cases[] = {
      {"a sequential path", 0, 0, 1},
      {"one task beside the path", 1, 0, 1},
      {"more tasks than processors", static_cast<int>(mask) + 3, 0, mask},
      {"two tasks", 2, 0, std::min(2u, mask)},
      {"a maximum below the tasks", 6, 3, 3},
      {"a maximum of one", 4, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned before = settled_thread_count(1);
    auto seen = std::make_shared<Seen>();
    auto done = std::make_shared<std::atomic<int>>(0);
    const auto max = c.max_workers == 0 ? default_worker_count() : c.max_workers;
    const auto result = run_to_completion(
        [&]() -> asio::awaitable<Result<>> {
          // Not a coroutine itself: it only calls one, which keeps its own copies of the shared
          // pointers and the task count.
          return c.blocking == 0 ? sequential_path(seen) : blocking_tasks(seen, c.blocking, done);
        },
        max);
    ASSERT_TRUE(result);
    EXPECT_EQ(*done, c.blocking);
    // Equality catches too many workers as well as too few. From a baseline of 1, the case with a
    // maximum of three must peak at exactly 4.
    EXPECT_EQ(seen->peak_threads, before + c.expected);
    // The sequential path records no worker ids, so there is no set to check for it.
    if (c.blocking > 0) {
      EXPECT_EQ(seen->workers.size(), std::min<std::size_t>(c.expected, std::size_t(c.blocking)));
    }
    // Shutdown joined every worker it started.
    EXPECT_EQ(settled_thread_count(before), before);
  }
}

TEST(RuntimeWorkers, AFirstWorkerThatCannotStartRunsNothing) {
  bool ran = false;
  // Drops the work it is given and reports EAGAIN, the code a system short of threads gives; on
  // Linux that is the 11 in the expected message.
  const StartThread refuse = [](std::function<void()>) -> boost::system::result<WorkerThread> {
    return boost::system::result<WorkerThread>(
        boost::system::in_place_error,
        boost::system::error_code(EAGAIN, boost::system::generic_category()));
  };
  const auto result = run_to_completion(
      [&]() -> asio::awaitable<Result<>> {
        ran = true;
        co_return Result<>{};
      },
      4, refuse);
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<Error>(result.error()).message,
            "cannot start the runtime: Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(std::get<Error>(result.error()).causes.empty());
  EXPECT_FALSE(ran);
}

TEST(RuntimeWorkers, ALaterWorkerThatCannotStartLeavesTheOnesThereAre) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  const StartThread first_only = [attempts](std::function<void()> work) {
    // The first call counts to 1 and starts a real thread; from the second on, the start is
    // refused.
    if (++*attempts > 1) {
      return boost::system::result<WorkerThread>(
          boost::system::in_place_error,
          boost::system::error_code(EAGAIN, boost::system::generic_category()));
    }
    return start_system_thread(std::move(work));
  };
  const unsigned before = settled_thread_count(1);
  auto seen = std::make_shared<Seen>();
  auto done = std::make_shared<std::atomic<int>>(0);
  // The maximum of four leaves room for more workers, but the three 150 ms tasks must share the
  // only one, taking about 450 ms in turn.
  const auto result =
      run_to_completion([&] { return blocking_tasks(seen, 3, done); }, 4, first_only);
  ASSERT_TRUE(result);
  EXPECT_EQ(*done, 3);
  EXPECT_EQ(seen->workers.size(), 1u);
  EXPECT_EQ(seen->peak_threads, before + 1);
  // It asked once for a second worker, and then no more.
  EXPECT_EQ(*attempts, 2);
}

// Sends in flight overlap on the runtime: 64 of them against a peer that
// answers each after 200 ms take about one delay, not 64 one after another.
TEST(RuntimeWorkers, ManySendsInFlightOverlap) {
  constexpr int sends = 64;
  constexpr auto delay = 200ms;
  kelo_testing::TempDir dir;
  kelo_testing::FakePeer peer(
      (dir.path() / "rpc.sock").string(), [delay](const kelo_testing::HttpRequest&) {
        return kelo_testing::Script{}.pause(delay).send(kelo_testing::Script::response(200, "ok"));
      });
  auto answered = std::make_shared<std::atomic<int>>(0);
  const auto started = std::chrono::steady_clock::now();
  const auto result = run_to_completion([&]() -> asio::awaitable<Result<>> {
    auto transport = co_await openrpc::OpenRpcTransport::connect(peer.socket_path());
    if (!transport)
      co_return Error{"no peer", {}};
    auto executor = co_await asio::this_coro::executor;
    auto counted = asio::make_strand(executor);
    std::atomic<int> finished{0};
    for (int i = 0; i < sends; ++i) {
      asio::co_spawn(executor, transport->send("{}"),
                     asio::bind_executor(counted, [&, answered](std::exception_ptr e,
                                                                openrpc::RpcResult<std::string> r) {
                       if (!e && r && *r == "ok")
                         ++*answered;
                       // Counts failed sends too, so the path stops waiting once all have ended;
                       // only "ok" replies reach `answered`.
                       ++finished;
                     }));
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (finished == sends)
        break;
      co_await pause(5ms);
    }
    co_return Result<>{};
  });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result);
  EXPECT_EQ(*answered, sends);
  // One after another the sends would take 64 × 200 ms = 12.8 s. The limit is a quarter of that,
  // 3.2 s, which leaves slack over a single delay for connecting and for the runtime's start and
  // end.
  EXPECT_LT(took, sends * delay / 4);
}

}  // namespace
}  // namespace kelo_orv
