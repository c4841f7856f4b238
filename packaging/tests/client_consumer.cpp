// client_consumer: the call forms and completion tokens that a program of the
// product family writes with the installed client library, run against a
// live process manager. scripts/ci-package.sh builds it from a clean folder
// against the installed package alone, with g++ under ASan and UBSan (where
// a braced temporary destroyed wrongly across a co_await would show) and
// with clang++, and once with KELO_CONSUMER_DESIGNATED defined, which must
// not compile.
//   client_consumer
// Prints one line per case; exit status 0 when every case came out as
// expected, 1 otherwise.
#include <kelo_proc_sdk/connect.hpp>
#include <kelo_proc_sdk/version.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

static_assert(KELO_PROC_SDK_VERSION >= 500, "the version macros name 0.5.0 or later");

namespace {

namespace asio = boost::asio;
namespace sdk = kelo_proc_sdk;
using namespace std::chrono_literals;

constexpr auto time_limit = 10s;
int failures = 0;

void report(const std::string& what, bool as_expected, const std::string& outcome) {
  fmt::print("{}: {}{}\n", what, outcome, as_expected ? "" : "  <-- not as expected");
  if (!as_expected)
    ++failures;
}

// A call the manager must take.
template <class T>
void expect_ok(const std::string& what, const openrpc::RpcResult<T>& reply) {
  report(what, reply.has_value(), reply ? "ok" : fmt::format("{}", reply.error()));
}

// A call whose record the manager must refuse as invalid params: it came
// through whole enough to be read and judged.
template <class T>
void expect_refused(const std::string& what, const openrpc::RpcResult<T>& reply) {
  const bool refused =
      !reply && reply.error().code() == boost::system::error_code(-32602, openrpc::rpc_category());
  report(what, refused, reply ? "ok" : fmt::format("{}", reply.error()));
}

// Longer than a std::string's inline buffer, where a string destroyed
// wrongly shows, and short enough for a name.
const std::string long_text(40, 'x');

asio::awaitable<void> call_forms(const sdk::OpenRpcClient& client) {
  // Braced temporaries, nested ones included, inside the co_await.
  expect_refused("braced empty ActionSpec{}", co_await client.action_set(sdk::ActionSpec{}));
  expect_ok("braced ActionSpec{name, script}",
            co_await client.action_set(sdk::ActionSpec{"consumer_a", "/bin/true"}));
  expect_ok("braced list {name, script}",
            co_await client.action_set({"consumer_b" + long_text, "/bin/true"}));
  expect_ok("braced ServiceDefinition{name}",
            co_await client.service_set("consumer", sdk::ServiceDefinition{"consumer_probe"}));
  expect_refused("braced empty {}", co_await client.service_set("consumer", {}));
  // A named local, then the same moved.
  sdk::ActionSpec named("consumer_c", "/bin/true");
  named.description = long_text;
  named.env.emplace();
  (*named.env)["LONG"] = long_text;
  expect_ok("named ActionSpec", co_await client.action_set(named));
  expect_ok("std::move(ActionSpec)", co_await client.action_set(std::move(named)));
  sdk::ServiceDefinition service("consumer_probe");
  service.actions = sdk::StringList{"consumer_a", "consumer_c"};
  service.description = long_text;
  expect_ok("std::move(ServiceDefinition)",
            co_await client.service_set("consumer", std::move(service)));
  expect_ok("string temporary", co_await client.service_status(std::string("consumer_probe")));
#ifdef KELO_CONSUMER_DESIGNATED
  // Destroyed wrongly by g++ 12 across the co_await, so it must not compile.
  (void)co_await client.action_set(sdk::ActionSpec{.name = "d", .script = "/bin/true"});
#endif
}

asio::awaitable<void> awaited_tokens(const sdk::OpenRpcClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  expect_ok("awaitable", co_await client.service_status("consumer_probe", deadline));
  auto [tuple_reply] = co_await client.service_status("consumer_probe", deadline,
                                                      asio::as_tuple(asio::use_awaitable));
  expect_ok("as_tuple(use_awaitable)", tuple_reply);
  auto deferred = client.service_status("consumer_probe", deadline, asio::deferred);
  expect_ok("deferred", co_await std::move(deferred)(asio::use_awaitable));
  // A deadline given as a length, made inside the co_await.
  expect_ok(
      "ReplyDeadline::within",
      co_await client.service_status("consumer_probe", openrpc::ReplyDeadline::within(time_limit)));

  // Cancellation through a slot, with a timer beside the call: the prompt
  // reply wins over a timer far away...
  {
    asio::cancellation_signal cancel;
    asio::steady_timer timer(co_await asio::this_coro::executor, time_limit);
    timer.async_wait([&cancel](boost::system::error_code ec) {
      if (!ec)
        cancel.emit(asio::cancellation_type::terminal);
    });
    expect_ok(
        "bind_cancellation_slot, timer beside",
        co_await client.service_status(
            "consumer_probe", asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable)));
    timer.cancel();
  }
  // ...and a cancellation at once ends the call as cancelled, or finds it
  // already answered.
  {
    asio::cancellation_signal cancel;
    std::optional<openrpc::RpcResult<sdk::ServiceStatusOutput>> reply;
    asio::steady_timer done(co_await asio::this_coro::executor, time_limit);
    client.service_status("consumer_probe",
                          asio::bind_cancellation_slot(cancel.slot(), [&](auto status) {
                            reply = std::move(status);
                            done.cancel();
                          }));
    cancel.emit(asio::cancellation_type::terminal);
    (void)co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    const bool ended = reply && (*reply || reply->error().code() == openrpc::CallError::cancelled);
    report("bind_cancellation_slot, cancelled at once", ended,
           !reply   ? "no completion"
           : *reply ? "ok"
                    : fmt::format("{}", reply->error()));
  }

  // A callback, completed on the client's executor.
  {
    asio::steady_timer done(co_await asio::this_coro::executor, time_limit);
    std::optional<openrpc::RpcResult<sdk::ServiceStatusOutput>> reply;
    client.service_status("consumer_probe", [&](openrpc::RpcResult<sdk::ServiceStatusOutput> r) {
      reply = std::move(r);
      done.cancel();
    });
    (void)co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (reply)
      expect_ok("callback", *reply);
    else
      report("callback", false, "no completion");
  }
}

// A coroutine on the io_context's own executor type, which cannot await an
// awaitable<…, any_io_executor>: both connect_default and the call take its
// use_awaitable token.
using IoExecutor = asio::io_context::executor_type;
asio::awaitable<void, IoExecutor> on_io_executor() {
  const asio::use_awaitable_t<IoExecutor> token;
  auto client = co_await sdk::connect_default(co_await asio::this_coro::executor, token);
  if (!client) {
    report("io_context::executor_type coroutine", false, client.error().message);
    co_return;
  }
  expect_ok("io_context::executor_type coroutine",
            co_await client->service_status("consumer_probe", token));
}

}  // namespace

int main() {
  asio::io_context io;
  std::optional<sdk::OpenRpcClient> client;
  // A callback: the connect of a program that does not await.
  sdk::connect_default(io.get_executor(), [&](sdk::Result<sdk::OpenRpcClient> connected) {
    if (!connected) {
      report("connect_default with a callback", false, connected.error().message);
      return;
    }
    client.emplace(std::move(*connected));
  });
  io.run_for(time_limit);
  if (!client)
    return 1;

  // Runs a coroutine of cases to its end: one that is still waiting when its
  // time is up (a call that never completes) is a case not as expected, not
  // one passed over.
  auto run_cases = [&io](const char* what, auto cases, std::chrono::seconds limit) {
    // Shared, since a late completion would come in a later run of io.
    auto ended = std::make_shared<bool>(false);
    asio::co_spawn(io, std::move(cases), [what, ended](const std::exception_ptr& fault) {
      *ended = true;
      if (fault)
        report(what, false, "an exception left the coroutine");
    });
    io.restart();
    io.run_for(limit);
    if (!*ended)
      report(what, false, "still waiting when its time was up");
  };
  run_cases(
      "awaitable calls",
      [&]() -> asio::awaitable<void> {
        co_await call_forms(*client);
        co_await awaited_tokens(*client);
      },
      3 * time_limit);
  run_cases("io_context::executor_type coroutine", on_io_executor(), time_limit);

  // use_future from a thread that runs nothing, the client on a pool.
  asio::thread_pool pool(1);
  auto connecting = sdk::connect_default(pool.get_executor(), asio::use_future);
  std::optional<sdk::Result<sdk::OpenRpcClient>> pooled;
  if (connecting.wait_for(time_limit) == std::future_status::ready)
    pooled = connecting.get();
  if (!pooled || !*pooled) {
    report("connect_default with use_future", false,
           pooled ? (*pooled).error().message : "no completion");
  } else {
    auto status = (*pooled)->service_status(
        "consumer_probe", std::chrono::steady_clock::now() + time_limit, asio::use_future);
    if (status.wait_for(2 * time_limit) == std::future_status::ready)
      expect_ok("use_future", status.get());
    else
      report("use_future", false, "no completion");
  }
  // The pool's calls end before the client they use.
  pool.join();

  fmt::print("client_consumer {}: {} not as expected\n", KELO_PROC_SDK_VERSION_STRING, failures);
  return failures == 0 ? 0 : 1;
}
