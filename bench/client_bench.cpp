// In-process benchmarks of the process-manager client, each beside its floor
// in the same binary against the same prompt peer: one service_status call
// through OpenRpcClient beside the same exchange made with blocking POSIX
// calls; 1, 16 and 256 calls in flight on one client (on the program's
// runtime, and for reference on one io_context shared by one thread per
// processor and on one io_context per processor) beside the blocking
// exchange on as many threads as processors; and the encoding and decoding work of a
// call on its own. report.py turns the figures into ratios.
//
//   kelo_client_bench [--peer-socket=PATH] [Google Benchmark flags]
//   kelo_client_bench [--peer-socket=PATH] --profile=client|blocking --calls=N
//
// Without --peer-socket the benchmark starts kelo_bench_peer itself. The
// profile form makes N calls one after another and exits, so that perf stat
// or strace -c can divide what they count by N.
#include "catalogue.hpp"
#include "runtime.hpp"
#include <kelo_proc_sdk/openrpc_client.hpp>
#include <kelo_proc_sdk/records.hpp>
#include <openrpc/call.hpp>
#include <openrpc/transport.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using kelo_proc_sdk::OpenRpcClient;
using kelo_proc_sdk::ServiceStatusOutput;

namespace {

std::string peer_socket;  // NOLINT: set once in main, before any benchmark runs

// As the program's runtime counts them: the processors it may run on.
unsigned processors() {
  return kelo_orv::default_worker_count();
}

// ---- The blocking floor: one exchange with plain POSIX calls ----

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "kelo_client_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    fail("peer socket");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    fail("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
    fail("connect");
  return fd;
}

// The same bytes as the client's service_status: head, body, the whole reply
// read by its content-length, a half-close and a close. The reply's "state"
// is looked at so that the floor, too, depends on the answer.
bool blocking_status_exchange(const std::string& path, std::uint64_t id) {
  char body[128];
  const int body_len = std::snprintf(
      body, sizeof body,
      R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"kelo_orv"},"id":%llu})",
      static_cast<unsigned long long>(id));
  char head[128];
  const int head_len = std::snprintf(head, sizeof head,
                                     "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\n"
                                     "host: localhost\r\ncontent-length: %d\r\n\r\n",
                                     body_len);
  const int fd = connect_to(path);
  iovec iov[2] = {{head, static_cast<std::size_t>(head_len)},
                  {body, static_cast<std::size_t>(body_len)}};
  if (::writev(fd, iov, 2) != head_len + body_len)
    fail("writev");

  char reply[1024];
  std::size_t got = 0;
  std::size_t want = sizeof reply;
  std::size_t head_end = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
    if (head_end == 0) {
      const std::string_view seen(reply, got);
      const auto blank = seen.find("\r\n\r\n");
      if (blank == std::string_view::npos)
        continue;
      head_end = blank + 4;
      const auto length = seen.find("content-length: ");
      if (length != std::string_view::npos && length < head_end)
        want = head_end + std::strtoul(reply + length + 16, nullptr, 10);
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return std::string_view(reply, got).find(R"("state":")") != std::string_view::npos;
}

// ---- The client's runtime: one io_context, one thread per processor ----

class Runtime {
 public:
  explicit Runtime(unsigned threads)
      : context_(static_cast<int>(threads)), guard_(asio::make_work_guard(context_)) {
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_)
      t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }

  // Runs a coroutine on the runtime and waits for it from the calling thread.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(context_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

Runtime& runtime() {
  static Runtime instance(processors());
  return instance;
}

// Not the program's runtime: a reference that shows what the hand-overs
// between worker threads cost, by leaving only one thread to run them.
Runtime& one_worker_runtime() {
  static Runtime instance(1);
  return instance;
}

// Optional only because co_spawn wants a result that it can default-construct.
asio::awaitable<std::optional<OpenRpcClient>> make_client(std::string path) {
  auto transport = co_await openrpc::OpenRpcTransport::connect(std::move(path));
  if (!transport) {
    std::fprintf(stderr, "kelo_client_bench: %s\n", fmt::format("{}", transport.error()).c_str());
    std::exit(1);
  }
  co_return std::optional<OpenRpcClient>(std::in_place, co_await asio::this_coro::executor,
                                         std::move(*transport));
}

OpenRpcClient& client() {
  static OpenRpcClient instance = std::move(*runtime().run(make_client(peer_socket)));
  return instance;
}

const std::string service_name = "kelo_orv";

// `count` service_status calls, one after another, in one coroutine: the
// cost of handing the batch to the runtime and back is spread over them.
asio::awaitable<int> sequential_calls(OpenRpcClient& c, std::int64_t count) {
  int failures = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    auto status = co_await c.service_status(service_name);
    if (!status || !status->state)
      ++failures;
  }
  co_return failures;
}

constexpr std::int64_t sequential_batch = 64;

// The program's runtime around a batch of calls, as a command runs them.
asio::awaitable<kelo_orv::Outcome<>> sequential_path(OpenRpcClient& c, std::int64_t count,
                                                     int& failures) {
  failures += co_await sequential_calls(c, count);
  co_return kelo_orv::Outcome<>{};
}

void status_client(benchmark::State& state) {
  auto& c = client();
  int failures = 0;
  while (state.KeepRunningBatch(sequential_batch)) {
    (void)kelo_orv::run_to_completion(
        [&] { return sequential_path(c, sequential_batch, failures); });
  }
  state.counters["failures"] = failures;
  state.SetItemsProcessed(state.iterations());
}

void status_client_one_worker(benchmark::State& state) {
  auto& c = client();
  int failures = 0;
  while (state.KeepRunningBatch(sequential_batch))
    failures += one_worker_runtime().run(sequential_calls(c, sequential_batch));
  state.counters["failures"] = failures;
  state.SetItemsProcessed(state.iterations());
}

void status_blocking(benchmark::State& state) {
  std::uint64_t id = 1;
  int failures = 0;
  for (auto _ : state) {
    if (!blocking_status_exchange(peer_socket, id++))
      ++failures;
  }
  state.counters["failures"] = failures;
  state.SetItemsProcessed(state.iterations());
}

// Not the program's runtime either: one single-threaded io_context per
// processor, the lanes of calls dealt out among them. A reference for what the
// same library code does when a call and its driver stay on one thread.
asio::io_context& context_of_lane(std::int64_t lane) {
  static const auto runtimes = [] {
    std::vector<std::unique_ptr<Runtime>> all;
    for (unsigned i = 0; i < processors(); ++i)
      all.push_back(std::make_unique<Runtime>(1));
    return all;
  }();
  return runtimes[static_cast<std::size_t>(lane) % runtimes.size()]->context();
}

asio::io_context& shared_context(std::int64_t /*lane*/) {
  return runtime().context();
}

// `lanes` calls in flight on the program's runtime, as a path that starts
// them all and awaits the last.
asio::awaitable<void> lane(OpenRpcClient& c, std::atomic<std::int64_t>& remaining,
                           std::atomic<int>& failures) {
  while (remaining.fetch_sub(1, std::memory_order_relaxed) > 0) {
    auto status = co_await c.service_status(service_name);
    if (!status || !status->state)
      failures.fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<kelo_orv::Outcome<>> lanes_path(OpenRpcClient& c, std::int64_t lanes,
                                                std::int64_t total, std::atomic<int>& failures) {
  auto executor = co_await asio::this_coro::executor;
  std::atomic<std::int64_t> remaining{total};
  std::atomic<std::int64_t> left{lanes};
  // Shared: the last lane may still be inside try_send when the path goes on.
  auto done =
      std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
          executor, 1);
  for (std::int64_t i = 0; i < lanes; ++i) {
    asio::co_spawn(executor, lane(c, remaining, failures), [&left, done](std::exception_ptr) {
      if (left.fetch_sub(1) == 1)
        (void)done->try_send(boost::system::error_code{});
    });
  }
  (void)co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return kelo_orv::Outcome<>{};
}

void in_flight_program_runtime(benchmark::State& state) {
  const auto lanes = state.range(0);
  const std::int64_t total = std::max<std::int64_t>(2000, lanes * 8);
  auto& c = client();
  std::atomic<int> failures{0};
  while (state.KeepRunningBatch(total))
    (void)kelo_orv::run_to_completion([&] { return lanes_path(c, lanes, total, failures); });
  state.counters["failures"] = failures.load();
  state.SetItemsProcessed(state.iterations());
}

// `lanes` calls in flight on one client until `total` calls are done; each
// lane starts its next call as soon as its previous one is answered.
template <asio::io_context& (*context_for)(std::int64_t)>
void in_flight_client(benchmark::State& state) {
  const auto lanes = state.range(0);
  const std::int64_t total = std::max<std::int64_t>(2000, lanes * 8);
  auto& c = client();
  int failures = 0;
  while (state.KeepRunningBatch(total)) {
    // Shared by the lanes and this thread; the last lane to finish may still
    // be unwinding after this thread has gone on, so it holds a reference.
    struct Batch {
      std::atomic<std::int64_t> remaining;
      std::atomic<std::int64_t> lanes_left;
      std::atomic<int> failures{0};
      std::promise<void> done;
    };
    auto batch = std::make_shared<Batch>();
    batch->remaining = total;
    batch->lanes_left = lanes;
    auto finished = batch->done.get_future();
    for (std::int64_t lane = 0; lane < lanes; ++lane) {
      asio::co_spawn(
          context_for(lane),
          [&c, batch]() -> asio::awaitable<void> {
            while (batch->remaining.fetch_sub(1, std::memory_order_relaxed) > 0) {
              auto status = co_await c.service_status(service_name);
              if (!status || !status->state)
                batch->failures.fetch_add(1, std::memory_order_relaxed);
            }
            if (batch->lanes_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
              batch->done.set_value();
          },
          asio::detached);
    }
    finished.wait();
    failures += batch->failures.load();
  }
  state.counters["failures"] = failures;
  state.SetItemsProcessed(state.iterations());
}

// The blocking exchange on one thread per processor until `total` are done.
void in_flight_blocking_threads(benchmark::State& state) {
  const std::int64_t total = 20000;
  std::atomic<int> failures{0};
  while (state.KeepRunningBatch(total)) {
    std::atomic<std::int64_t> remaining{total};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < processors(); ++i) {
      threads.emplace_back([&] {
        std::uint64_t id = 1;
        while (remaining.fetch_sub(1, std::memory_order_relaxed) > 0) {
          if (!blocking_status_exchange(peer_socket, id++))
            failures.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& t : threads)
      t.join();
  }
  state.counters["failures"] = failures.load();
  state.counters["threads"] = processors();
  state.SetItemsProcessed(state.iterations());
}

// ---- Encoding and decoding on their own ----

// The catalogue's two actions, as the start command registers them for a
// program installed in /opt/kelo/bin, run by an operator whose HOME is
// /home/operator.
std::vector<kelo_proc_sdk::ActionSpec> catalogue_actions() {
  const kelo_proc_sdk::Environment environment =
      [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME")
      return "/home/operator";
    return std::nullopt;
  };
  return kelo_orv::build_catalogue("/opt/kelo/bin", environment)->actions;
}

void encode_action_set_pair(benchmark::State& state) {
  const auto actions = catalogue_actions();
  std::uint64_t id = 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& spec : actions) {
      const kelo_proc_sdk::ActionSetInput params{spec, std::nullopt};
      auto body = openrpc::encode_request("action.set", params, id++);
      bytes += body.size();
      benchmark::DoNotOptimize(body.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void decode_status_reply(benchmark::State& state) {
  constexpr std::string_view reply =
      R"({"jsonrpc":"2.0","result":{"name":"kelo_orv","pid":4242,"state":"running"},"id":5})";
  for (auto _ : state) {
    auto status = openrpc::decode_response<ServiceStatusOutput>(reply);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(reply.size()));
}

// ---- The peer ----

class Peer {
 public:
  Peer() {
    char dir_template[] = "/tmp/kelo_client_bench.XXXXXX";
    if (::mkdtemp(dir_template) == nullptr)
      fail("mkdtemp");
    dir_ = dir_template;
    socket_ = dir_ + "/peer.sock";
    const std::string threads = std::to_string(processors());
    std::vector<std::string> args{KELO_BENCH_PEER, "-t", threads, socket_, "stop"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, KELO_BENCH_PEER, nullptr, nullptr, argv.data(), environ) != 0)
      fail("posix_spawn " KELO_BENCH_PEER);
    struct stat st {};
    for (int i = 0; i < 500 && ::stat(socket_.c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Peer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string socket_;
};

}  // namespace

BENCHMARK(status_client)->Name("status/client")->UseRealTime();
BENCHMARK(status_client_one_worker)->Name("status/client_one_worker")->UseRealTime();
BENCHMARK(status_blocking)->Name("status/blocking")->UseRealTime();
BENCHMARK(in_flight_program_runtime)
    ->Name("in_flight/client")
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseRealTime();
BENCHMARK(in_flight_client<shared_context>)
    ->Name("in_flight/client_shared_context")
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseRealTime();
BENCHMARK(in_flight_client<context_of_lane>)
    ->Name("in_flight/client_context_per_thread")
    ->Arg(256)
    ->UseRealTime();
BENCHMARK(in_flight_blocking_threads)->Name("in_flight/blocking_threads")->UseRealTime();
BENCHMARK(encode_action_set_pair)->Name("encode/action_set_pair");
BENCHMARK(decode_status_reply)->Name("decode/status_reply");

int profile(std::string_view what, std::int64_t calls) {
  int failures = 0;
  if (what == "client") {
    (void)kelo_orv::run_to_completion([&] { return sequential_path(client(), calls, failures); });
  } else if (what == "blocking") {
    for (std::int64_t i = 0; i < calls; ++i)
      failures += blocking_status_exchange(peer_socket, static_cast<std::uint64_t>(i)) ? 0 : 1;
  } else {
    std::fprintf(stderr, "kelo_client_bench: --profile is client or blocking\n");
    return 2;
  }
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  std::optional<Peer> own_peer;
  constexpr std::string_view socket_flag = "--peer-socket=";
  constexpr std::string_view profile_flag = "--profile=";
  constexpr std::string_view calls_flag = "--calls=";
  std::string_view profile_what;
  std::int64_t calls = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(socket_flag)) {
      peer_socket = std::string(arg.substr(socket_flag.size()));
    } else if (arg.starts_with(profile_flag)) {
      profile_what = arg.substr(profile_flag.size());
    } else if (arg.starts_with(calls_flag)) {
      calls = std::atoll(argv[i] + calls_flag.size());
    } else {
      std::fprintf(stderr, "kelo_client_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (peer_socket.empty()) {
    own_peer.emplace();
    peer_socket = own_peer->socket();
  }
  if (!profile_what.empty())
    return profile(profile_what, calls);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
