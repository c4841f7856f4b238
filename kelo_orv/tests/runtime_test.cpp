#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kelo_orv {
namespace {

namespace asio = boost::asio;
using kelo_proc_sdk::Error;
using kelo_proc_sdk::Result;
using namespace std::chrono_literals;

TEST(Runtime, ReturnsWhatThePathReturns) {
  const auto ok = run_to_completion([]() -> asio::awaitable<Result<>> { co_return Result<>{}; });
  EXPECT_TRUE(ok);

  const auto failed = run_to_completion([]() -> asio::awaitable<Result<>> {
    co_return Error{"top", {"cause"}};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "top");
  EXPECT_EQ(failed.error().causes, std::vector<std::string>{"cause"});
}

TEST(Runtime, AnEscapingExceptionBecomesAnError) {
  const auto result = run_to_completion([]() -> asio::awaitable<Result<>> {
    throw std::runtime_error("escaped");
    co_return Result<>{};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "escaped");
}

TEST(Runtime, ThePathRunsOnWorkersWhileTheCallerWaits) {
  const std::thread::id caller = std::this_thread::get_id();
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
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (counts->arrived < handlers && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::yield();
            }
            if (counts->arrived >= handlers)
              ++counts->met;
            ++counts->done;
          });
        }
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

}  // namespace
}  // namespace kelo_orv
