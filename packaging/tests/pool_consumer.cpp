// pool_consumer: a program of the product family that runs many calls from a
// thread_pool and cancels them, and tells its failures apart by their codes,
// written with the installed client library alone. scripts/ci-package.sh
// builds it from a clean folder under ThreadSanitizer and under
// AddressSanitizer with UBSan, and runs it against a live process manager.
//   pool_consumer
// Prints one line per case; exit status 0 when every case came out as
// expected, 1 otherwise (a race or a fault the sanitizer reports ends it
// with its own status).
#include <kelo_proc_sdk/connect.hpp>
#include <kelo_proc_sdk/sequences.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace sdk = kelo_proc_sdk;
using boost::system::errc::errc_t;
using namespace std::chrono_literals;

constexpr auto time_limit = 10s;
constexpr int calls = 400;
int failures = 0;

void report(const std::string& what, bool as_expected, const std::string& outcome) {
  fmt::print("{}: {}{}\n", what, outcome, as_expected ? "" : "  <-- not as expected");
  if (!as_expected)
    ++failures;
}

template <class T>
std::optional<T> within_limit(std::future<T>& future) {
  if (future.wait_for(time_limit) != std::future_status::ready)
    return std::nullopt;
  return future.get();
}

// A listening Unix socket of this program's own: a peer that takes
// connections and never answers, until it is closed (then connections are
// refused) and its file removed (then it is missing).
class SilentPeer {
 public:
  explicit SilentPeer(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0) {
      report("a listening socket of the test's own", false, std::strerror(errno));
      std::exit(1);
    }
  }
  ~SilentPeer() {
    close();
    ::unlink(path_.c_str());
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  void remove() { ::unlink(path_.c_str()); }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Another user's manager, as it answers a request that is not its own
// user's: 403, after reading the whole request. Serves the probe and one
// call, then ends.
class ForbiddingPeer {
 public:
  explicit ForbiddingPeer(SilentPeer& listening, int listener)
      : thread_([listener] {
          for (int served = 0; served < 2; ++served) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
              return;
            std::string request;
            char bytes[4096];
            std::size_t wanted = std::string::npos;
            while (request.size() < wanted) {
              const auto got = ::read(fd, bytes, sizeof bytes);
              if (got <= 0)
                break;
              request.append(bytes, static_cast<std::size_t>(got));
              const auto head_end = request.find("\r\n\r\n");
              const auto length_at = request.find("content-length: ");
              if (head_end != std::string::npos && length_at != std::string::npos)
                wanted = head_end + 4 + std::stoul(request.substr(length_at + 16));
            }
            const std::string_view reply =
                "HTTP/1.1 403 Forbidden\r\ncontent-length: 9\r\n\r\nnot yours";
            if (wanted != std::string::npos)
              (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(fd);
          }
        }) {
    static_cast<void>(listening);
  }
  ~ForbiddingPeer() { thread_.join(); }
  ForbiddingPeer(const ForbiddingPeer&) = delete;
  ForbiddingPeer& operator=(const ForbiddingPeer&) = delete;

 private:
  std::thread thread_;
};

sdk::Environment socket_at(std::string path) {
  return [path = std::move(path)](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "KELO_PROC_SOCKET")
      return path;
    return std::nullopt;
  };
}

// Several hundred calls at once on a pool client, each cancelled by a
// cancellation posted to the client's executor, at once or a moment later:
// each completes once, with its result or Asio's operation_aborted.
// The signals and the timers that emit them, kept until the pool has
// joined: a timer may fire after its call was answered.
struct Cancellations {
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
};

void cancel_many(const sdk::OpenRpcClient& client, Cancellations& cancellations) {
  auto& [signals, timers] = cancellations;
  std::vector<std::future<openrpc::RpcResult<sdk::ServiceStatusOutput>>> replies;
  std::minstd_rand random(20270104);
  std::uniform_int_distribution<int> moment_us(0, 200000);
  for (int i = 0; i < calls; ++i) {
    auto* signal = signals.emplace_back(std::make_unique<asio::cancellation_signal>()).get();
    replies.push_back(client.service_status(
        "kelo_orv", asio::bind_cancellation_slot(signal->slot(), asio::use_future)));
    const auto emit = [signal] { signal->emit(asio::cancellation_type::terminal); };
    if (i % 4 == 0) {
      asio::post(client.get_executor(), emit);
      continue;
    }
    auto& timer = timers.emplace_back(std::make_unique<asio::steady_timer>(
        client.get_executor(), std::chrono::microseconds(moment_us(random))));
    timer->async_wait([emit](boost::system::error_code) { emit(); });
  }
  int answered = 0;
  int cancelled = 0;
  int other = 0;
  for (auto& reply : replies) {
    const auto status = within_limit(reply);
    if (!status) {
      ++other;
    } else if (*status) {
      ++answered;
    } else if (status->error().code() == asio::error::operation_aborted &&
               status->error().code() == openrpc::CallError::cancelled) {
      ++cancelled;
    } else {
      ++other;
      fmt::print("  a cancelled call failed otherwise: {}\n", status->error());
    }
  }
  report(
      fmt::format("{} calls from a thread_pool, each cancelled", calls),
      other == 0 && cancelled > 0,
      fmt::format("{} answered, {} operation_aborted, {} otherwise", answered, cancelled, other));
}

// What a program compares a failure with: the system's code, the HTTP
// status's portable meaning, the deadline, the sequence's own codes, and
// value() throwing the code.
void compare_codes(asio::thread_pool& pool, const std::string& dir) {
  const auto connect = [&](const std::string& path) {
    auto connecting = sdk::connect_default(pool.get_executor(), socket_at(path), asio::use_future);
    return within_limit(connecting);
  };
  const auto check_code = [](const std::string& what, const boost::system::error_code& code,
                             errc_t expected, openrpc::CallError kind) {
    report(what, code == expected && code == kind,
           fmt::format("{} ({}:{})", code.message(), code.category().name(), code.value()));
  };

  const auto missing = connect(dir + "/missing.sock");
  if (missing && !*missing) {
    check_code("connect_default to a missing socket", missing->error().code,
               errc_t::no_such_file_or_directory, openrpc::CallError::connect);
    try {
      missing->value();
      report("value() of a failed connect", false, "did not throw");
    } catch (const boost::system::system_error& e) {
      report("value() of a failed connect", e.code() == errc_t::no_such_file_or_directory,
             e.what());
    }
  } else {
    report("connect_default to a missing socket", false, "no failure");
  }

  {
    SilentPeer listening(dir + "/forbidding.sock");
    const ForbiddingPeer forbidding(listening, listening.fd());
    auto other_user = connect(listening.path());
    if (other_user && *other_user) {
      auto reply = (*other_user)->service_status("kelo_orv", asio::use_future);
      const auto refused = within_limit(reply);
      if (refused && !*refused)
        check_code("another user's manager answering 403", refused->error().code(),
                   errc_t::permission_denied, openrpc::CallError::transport);
      else
        report("another user's manager answering 403", false, "no failure");
    } else {
      report("another user's manager answering 403", false, "no connection");
    }
  }

  SilentPeer silent(dir + "/silent.sock");
  auto made = connect(silent.path());
  if (!made || !*made) {
    report("connect_default to a silent peer", false, made ? made->error().message : "no end");
    return;
  }
  const sdk::OpenRpcClient& client = **made;
  const auto status = [&](openrpc::ReplyDeadline deadline) {
    auto reply = client.service_status("kelo_orv", deadline, asio::use_future);
    return within_limit(reply);
  };
  const auto timed_out = status(openrpc::ReplyDeadline::within(200ms));
  if (timed_out && !*timed_out)
    check_code("a call past its deadline", timed_out->error().code(), errc_t::timed_out,
               openrpc::CallError::timeout);
  else
    report("a call past its deadline", false, "no failure");

  auto stopping = sdk::stop_and_wait(
      client, "kelo_orv", 300ms, [](std::string_view) {}, asio::use_future);
  const auto stopped = within_limit(stopping);
  if (stopped && !*stopped)
    report("stop_and_wait against a silent peer", stopped->error().code == errc_t::timed_out,
           stopped->error().message);
  else
    report("stop_and_wait against a silent peer", false, "no failure");

  silent.close();
  const auto refused = status(std::nullopt);
  if (refused && !*refused)
    check_code("a call whose socket refuses", refused->error().code(), errc_t::connection_refused,
               openrpc::CallError::connect);
  else
    report("a call whose socket refuses", false, "no failure");
  silent.remove();
  const auto gone = status(std::nullopt);
  if (gone && !*gone)
    check_code("a call whose socket is gone", gone->error().code(),
               errc_t::no_such_file_or_directory, openrpc::CallError::connect);
  else
    report("a call whose socket is gone", false, "no failure");
}

}  // namespace

int main() {
  asio::thread_pool pool(4);
  auto connecting = sdk::connect_default(pool.get_executor(), asio::use_future);
  auto client = within_limit(connecting);
  if (!client || !*client) {
    report("connect_default on a thread_pool", false,
           client ? client->error().message : "no completion");
    return 1;
  }
  Cancellations cancellations;
  cancel_many(**client, cancellations);

  char dir_template[] = "/tmp/pool_consumer.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    report("a folder of the test's own", false, std::strerror(errno));
    return 1;
  }
  compare_codes(pool, dir_template);
  ::rmdir(dir_template);
  pool.join();

  fmt::print("pool_consumer: {} not as expected\n", failures);
  return failures == 0 ? 0 : 1;
}
