// The typed calls written the way a caller naturally writes them: literals,
// string temporaries and records returned by a function, all inside the
// co_await. Run under g++ 12 with asan, this is where params that dangle
// across the suspension would show; the requests must come out byte for byte.
#include "one_action.hpp"
#include "peer_session.hpp"
#include <kelo_proc_sdk/connect.hpp>
#include <kelo_proc_sdk/manager_error.hpp>
#include <kelo_proc_sdk/openrpc_client.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo_proc_sdk {
namespace {

using test_support::action;
using test_support::request;
using test_support::result;

ServiceDefinition definition(std::string name, std::string description) {
  ServiceDefinition made;
  made.name = std::move(name);
  made.description = std::move(description);
  return made;
}

TEST(TypedCalls, NaturalCallsSendTheirParamsWhole) {
  // Names longer than the inline buffer of a std::string and shorter ones.
  const std::string long_name(40, 'n');
  test_support::PeerSession peer({result(R"({"ok":true})")});
  peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
    (void)co_await client.service_status("svc");
    (void)co_await client.service_restart(std::string(long_name));
    (void)co_await client.service_stop(long_name + "!");
    (void)co_await client.action_set(action("a", std::string(30, 's')));
    (void)co_await client.service_set("core", definition("x", "d"));
  });
  const std::vector<std::string> expected = {
      request("service.status", R"({"name":"svc"})", 1),
      request("service.restart", R"({"name":")" + long_name + R"("})", 2),
      request("service.stop", R"({"name":")" + long_name + R"(!"})", 3),
      request("action.set", R"({"spec":{"name":"a","script":")" + std::string(30, 's') + R"("}})",
              4),
      request("service.set",
              R"({"config":{"context_name":"core","service":{"description":"d","name":"x"}}})", 5),
  };
  EXPECT_EQ(peer.requests(), expected);
}

// Braced temporaries of the records themselves, nested ones included: the
// forms that crashed under g++ 12 while the records were aggregates.
TEST(TypedCalls, BracedRecordTemporariesSendTheirParamsWhole) {
  const std::string long_name(40, 'n');
  test_support::PeerSession peer({result(R"({"ok":true})")});
  peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
    (void)co_await client.action_set(ActionSpec{});
    (void)co_await client.action_set(ActionSpec{long_name, "/bin/" + long_name});
    (void)co_await client.action_set({"a", "/bin/a"});
    (void)co_await client.service_set("core", ServiceDefinition{long_name});
    (void)co_await client.service_set("core", {});
    (void)co_await client.service_set(
        "core",
        ServiceRegistration{"core", ServiceDefinition{"x"}, std::vector<ActionSpec>()}.service);
  });
  const std::string service_set = R"({"config":{"context_name":"core","service":{"name":")";
  const std::vector<std::string> expected = {
      request("action.set", R"({"spec":{"name":"","script":""}})", 1),
      request("action.set",
              R"({"spec":{"name":")" + long_name + R"(","script":"/bin/)" + long_name + R"("}})",
              2),
      request("action.set", R"({"spec":{"name":"a","script":"/bin/a"}})", 3),
      request("service.set", service_set + long_name + R"("}}})", 4),
      request("service.set", service_set + R"("}}})", 5),
      request("service.set", service_set + R"(x"}}})", 6),
  };
  EXPECT_EQ(peer.requests(), expected);
}

// Every completion token a program of the family uses, on the same client:
// each completes once with the decoded result, and the requests go out in
// order with their ids.
TEST(TypedCalls, CompleteThroughEveryToken) {
  namespace asio = boost::asio;
  test_support::PeerSession peer({result(R"({"state":"running","pid":7})")});
  std::vector<std::string> seen;
  auto record = [&seen](const char* token, const openrpc::RpcResult<ServiceStatusOutput>& r) {
    seen.push_back(fmt::format("{}: {}", token, r ? r->state.value_or("?") : "failed"));
  };
  peer.run([&](const OpenRpcClient& client) -> asio::awaitable<void> {
    record("awaitable", co_await client.service_status("svc"));
    record("as_tuple", std::get<0>(co_await client.service_status(
                           "svc", std::nullopt, asio::as_tuple(asio::use_awaitable))));
    auto deferred = client.service_status("svc", asio::deferred);
    record("deferred", co_await std::move(deferred)(asio::use_awaitable));
    asio::cancellation_signal never;
    record("slot", co_await client.service_status(
                       "svc", asio::bind_cancellation_slot(never.slot(), asio::use_awaitable)));
    asio::steady_timer done(co_await asio::this_coro::executor, std::chrono::seconds(10));
    client.service_status("svc", [&](openrpc::RpcResult<ServiceStatusOutput> r) {
      record("callback", r);
      done.cancel();
    });
    (void)co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  EXPECT_EQ(seen,
            (std::vector<std::string>{"awaitable: running", "as_tuple: running",
                                      "deferred: running", "slot: running", "callback: running"}));
  EXPECT_EQ(peer.requests().size(), 5U);
}

// A deadline given as a length, on a call started 50 ms after it was made (a
// deferred call, started late as a loaded machine starts one): through every
// layer down to the exchange the failure names the length given, not what
// was left of it, which is how the sequences' messages name their limits.
TEST(TypedCalls, ADeadlineGivenAsALengthIsNamedAsGivenWhenTheCallStartsLate) {
  namespace asio = boost::asio;
  using std::chrono::milliseconds;
  test_support::PeerSession peer({test_support::Script{}.hang()});
  std::string outcome = "<did not finish>";
  peer.run([&](const OpenRpcClient& client) -> asio::awaitable<void> {
    auto call = client.service_status("svc", openrpc::ReplyDeadline::within(milliseconds(300)),
                                      asio::deferred);
    asio::steady_timer late(co_await asio::this_coro::executor, milliseconds(50));
    (void)co_await late.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto status = co_await std::move(call)(asio::use_awaitable);
    outcome = status ? "ok" : fmt::format("{}", status.error());
  });
  EXPECT_EQ(outcome, "Transport error: Request failed: no response within 300ms");
}

// A client of the peer on `io`'s executor, made by running `io` (which the
// caller restarts before running it again); empty when the connection failed.
std::optional<OpenRpcClient> client_of(boost::asio::io_context& io,
                                       const test_support::PeerSession& peer) {
  namespace asio = boost::asio;
  std::optional<OpenRpcClient> client;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto transport = co_await openrpc::OpenRpcTransport::connect(peer.socket_path());
        if (transport)
          client.emplace(co_await asio::this_coro::executor, std::move(*transport));
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  return client;
}

// A call made with a token runs on the client's executor, where its
// connection is made, and only completes on the handler's: a handler bound
// to a context that nobody runs yet holds back the completion, not the call.
TEST(TypedCalls, RunOnTheClientsExecutorAndCompleteOnTheHandlers) {
  namespace asio = boost::asio;
  test_support::PeerSession peer({result(R"({"state":"running"})")});
  boost::asio::io_context io;
  std::optional<OpenRpcClient> client = client_of(io, peer);
  ASSERT_TRUE(client);

  asio::io_context elsewhere;
  std::string outcome = "not completed";
  client->service_status("svc", asio::bind_executor(elsewhere, [&](auto status) {
                           outcome = !elsewhere.get_executor().running_in_this_thread()
                                         ? "completed on the client's executor"
                                     : status ? status->state.value_or("?")
                                              : fmt::format("{}", status.error());
                         }));
  io.restart();
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(outcome, "not completed");
  EXPECT_EQ(peer.requests().size(), 1U);
  elsewhere.run_for(std::chrono::seconds(10));
  EXPECT_EQ(outcome, "running");
}

// A call bound to a cancellation slot, cancelled after each step of its run
// in turn, as a timer beside it may fire at any moment: it completes once,
// with its result or CallError::cancelled, and nothing is thrown out of the
// io_context's run(). Made with a callback, and awaited from a coroutine on
// a strand (whose cancellation reaches the call from another executor).
TEST(TypedCalls, CancelledAtEveryStepCompletesOnce) {
  namespace asio = boost::asio;
  using Done = std::function<void(std::string)>;
  auto outcome = [](const openrpc::RpcResult<ServiceStatusOutput>& status) {
    if (status)
      return status->state.value_or("?");
    return status.error().code() == openrpc::CallError::cancelled
               ? std::string("cancelled")
               : fmt::format("{}", status.error());
  };
  struct Form {
    const char* name;
    std::function<void(asio::io_context&, const OpenRpcClient&, asio::cancellation_slot, Done)>
        start;
  };
  const Form forms[] = {
      {"callback",
       [&](asio::io_context&, const OpenRpcClient& client, asio::cancellation_slot slot,
           Done done) {
         client.service_status("svc", asio::bind_cancellation_slot(
                                          slot, [=](auto status) { done(outcome(status)); }));
       }},
      {"awaited on a strand",
       [&](asio::io_context& io, const OpenRpcClient& client, asio::cancellation_slot slot,
           Done done) {
         asio::co_spawn(
             asio::make_strand(io),
             [&client, outcome, done]() -> asio::awaitable<void> {
               auto [status] =
                   co_await client.service_status("svc", asio::as_tuple(asio::use_awaitable));
               done(outcome(status));
             },
             asio::bind_cancellation_slot(slot, [done](const std::exception_ptr& cancelled) {
               // The coroutine's own first co_await, before the call began.
               if (cancelled)
                 done("cancelled");
             }));
       }},
  };
  test_support::PeerSession peer({result(R"({"state":"running"})")});
  boost::asio::io_context io;
  std::optional<OpenRpcClient> client = client_of(io, peer);
  ASSERT_TRUE(client);

  for (const auto& form : forms) {
    bool cancelled_once = false;
    for (int steps = 0; steps < 1000; ++steps) {
      SCOPED_TRACE(fmt::format("{}, cancelled after {} steps", form.name, steps));
      std::vector<std::string> outcomes;
      asio::cancellation_signal cancel;
      io.restart();
      form.start(io, *client, cancel.slot(), [&](std::string o) { outcomes.push_back(o); });
      for (int step = 0; step < steps && outcomes.empty(); ++step)
        (void)io.run_one_for(std::chrono::seconds(10));
      if (!outcomes.empty()) {
        EXPECT_EQ(outcomes, std::vector<std::string>{"running"});
        break;
      }
      cancel.emit(asio::cancellation_type::terminal);
      ASSERT_NO_THROW(io.run_for(std::chrono::seconds(10)));
      ASSERT_EQ(outcomes.size(), 1U);
      if (outcomes[0] == "cancelled")
        cancelled_once = true;
      else
        EXPECT_EQ(outcomes[0], "running");
    }
    EXPECT_TRUE(cancelled_once) << form.name;
  }
}

// A client on a thread_pool, as a program that runs many calls at once has
// it: each of several hundred calls is cancelled, at once or a moment later,
// by a cancellation posted to the client's executor, as the guide says. Each
// completes once, with its result or Asio's operation_aborted, and nothing
// is thrown out of the pool (run under TSan and ASan, no race and no fault).
TEST(TypedCalls, APoolClientsCallsCancelledAtAnyMomentEachEndOnce) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  constexpr int calls = 300;
  test_support::PeerSession peer({result(R"({"state":"running"})")});
  asio::thread_pool pool(4);
  const Environment environment = [socket = peer.socket_path()](const char* name) {
    return std::string_view(name) == "KELO_PROC_SOCKET" ? std::optional(socket) : std::nullopt;
  };
  auto connected = connect_default(pool.get_executor(), environment, asio::use_future);
  ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
  auto made = connected.get();
  ASSERT_TRUE(made) << made.error().message;
  const OpenRpcClient& client = *made;

  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  std::vector<std::future<openrpc::RpcResult<ServiceStatusOutput>>> replies;
  for (int i = 0; i < calls; ++i) {
    auto& signal = signals.emplace_back(std::make_unique<asio::cancellation_signal>());
    replies.push_back(client.service_status(
        "svc", asio::bind_cancellation_slot(signal->slot(), asio::use_future)));
    const auto emit = [signal = signal.get()] { signal->emit(asio::cancellation_type::terminal); };
    if (i % 10 == 0) {
      asio::post(client.get_executor(), emit);
      continue;
    }
    auto& timer = timers.emplace_back(std::make_unique<asio::steady_timer>(
        client.get_executor(), std::chrono::microseconds(37 * (i % 50))));
    timer->async_wait([emit](boost::system::error_code) { emit(); });
  }
  int cancelled = 0;
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    openrpc::RpcResult<ServiceStatusOutput> status;
    ASSERT_NO_THROW(status = reply.get());
    if (status) {
      EXPECT_EQ(status->state, "running");
      continue;
    }
    EXPECT_EQ(status.error().code(), asio::error::operation_aborted)
        << fmt::format("{}", status.error());
    EXPECT_EQ(status.error().code(), openrpc::CallError::cancelled);
    ++cancelled;
  }
  pool.join();
  EXPECT_GT(cancelled, 0);
}

// An allocator that counts what is taken through it.
template <class T>
struct CountingAllocator {
  using value_type = T;
  std::shared_ptr<int> taken = std::make_shared<int>(0);
  CountingAllocator() = default;
  template <class U>
  CountingAllocator(const CountingAllocator<U>& other) noexcept : taken(other.taken) {}
  T* allocate(std::size_t n) {
    ++*taken;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const CountingAllocator<U>& other) const noexcept {
    return taken == other.taken;
  }
};

// A handler's associated allocator is the one its completion is handed
// over with, as for Asio's own operations: for a call and for connect.
TEST(TypedCalls, TheHandlersAllocatorIsKept) {
  namespace asio = boost::asio;
  test_support::PeerSession peer({result(R"({"state":"running"})")});
  asio::io_context io;
  asio::io_context elsewhere;
  const CountingAllocator<void> allocator;
  std::string outcome = "not completed";
  const Environment environment = [socket = peer.socket_path()](const char* name) {
    return std::string_view(name) == "KELO_PROC_SOCKET" ? std::optional(socket) : std::nullopt;
  };
  std::optional<OpenRpcClient> client;
  connect_default(io.get_executor(), environment,
                  asio::bind_allocator(allocator, asio::bind_executor(elsewhere, [&](auto made) {
                                         if (made)
                                           client.emplace(std::move(*made));
                                       })));
  io.run_for(std::chrono::seconds(10));
  elsewhere.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(client);
  const int by_connect = *allocator.taken;
  EXPECT_GT(by_connect, 0);

  client->service_status(
      "svc", asio::bind_allocator(allocator, asio::bind_executor(elsewhere, [&](auto status) {
                                    outcome = status ? status->state.value_or("?")
                                                     : fmt::format("{}", status.error());
                                  })));
  io.restart();
  io.run_for(std::chrono::seconds(10));
  elsewhere.restart();
  elsewhere.run_for(std::chrono::seconds(10));
  EXPECT_EQ(outcome, "running");
  EXPECT_GT(*allocator.taken, by_connect);
}

// The manager's own codes by name, through the whole call; the text is the
// peer's as it was.
TEST(TypedCalls, TheManagersCodesHaveNames) {
  struct Case {
    std::int64_t code;
    ManagerError named;
    const char* message;
  };
  const Case cases[] = {
      {-32001, ManagerError::service_not_set, "service not set"},
      {-32002, ManagerError::action_not_set, "action not set"},
      {-32003, ManagerError::state_not_stored, "state not stored"},
      {-32004, ManagerError::manager_stopping, "manager is stopping"},
      {-32005, ManagerError::state_unusable, "state file unusable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test_support::PeerSession peer({test_support::rpc_error(c.code, "m")});
    std::optional<openrpc::RpcError> failure;
    peer.run([&](const OpenRpcClient& client) -> boost::asio::awaitable<void> {
      auto status = co_await client.service_status("svc");
      if (!status)
        failure = status.error();
    });
    ASSERT_TRUE(failure);
    const auto code = failure->code();
    EXPECT_EQ(code, c.named);
    for (const auto& other : cases)
      EXPECT_EQ(code == other.named, other.code == c.code);
    EXPECT_EQ(boost::system::error_condition(c.named).message(), c.message);
    EXPECT_EQ(fmt::format("{}", *failure), fmt::format("RPC error {}: m", c.code));
    // Only the peer's JSON-RPC code: the same number of another category is
    // some other error.
    const auto value = static_cast<int>(c.code);
    EXPECT_NE(boost::system::error_code(value, boost::system::generic_category()), c.named);
    EXPECT_NE(boost::system::error_code(value, openrpc::error_category()), c.named);
  }
}

// A client moved and move-assigned into place, awaited from a coroutine
// whose executor is the io_context's own, then through use_future from a
// thread that runs no io_context.
TEST(TypedCalls, RunOnAnIoContextExecutorAndThroughAFuture) {
  namespace asio = boost::asio;
  using Executor = asio::io_context::executor_type;
  test_support::PeerSession peer({result(R"({"state":"exited"})")});
  asio::io_context io;
  std::vector<OpenRpcClient> clients;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto transport = co_await openrpc::OpenRpcTransport::connect(peer.socket_path());
          if (transport)
            clients.emplace_back(co_await asio::this_coro::executor, std::move(*transport));
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(clients.size(), 2U);
  OpenRpcClient client = std::move(clients[0]);
  client = std::move(clients[1]);

  std::string state = "did not finish";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void, Executor> {
        auto status = co_await client.service_status("svc", asio::use_awaitable_t<Executor>{});
        state = status ? status->state.value_or("?") : fmt::format("{}", status.error());
      },
      asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(state, "exited");

  io.restart();
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run_for(std::chrono::seconds(10)); });
  auto future = client.service_status(
      "svc", std::chrono::steady_clock::now() + std::chrono::seconds(5), asio::use_future);
  const bool ready = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  work.reset();
  runner.join();
  ASSERT_TRUE(ready);
  const auto status = future.get();
  ASSERT_TRUE(status) << fmt::format("{}", status.error());
  EXPECT_EQ(status->state, "exited");
  // The second client's counter came along with it: its first call was id 1.
  EXPECT_EQ(client.transport().next_id(), 3U);
}

}  // namespace
}  // namespace kelo_proc_sdk
