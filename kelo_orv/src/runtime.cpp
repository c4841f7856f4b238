#include "runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kelo_orv {
namespace {

namespace asio = boost::asio;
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

// Stops the context and joins every started worker, also on the way out of
// a failed start.
class Workers {
 public:
  explicit Workers(asio::io_context& context) : context_(context) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { join(); }

  void start(unsigned count) {
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] { context_.run(); });
  }

  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable())
        thread.join();
    }
  }

  void stop_and_join() {
    context_.stop();
    join();
  }

 private:
  asio::io_context& context_;
  std::vector<std::thread> threads_;
};

}  // namespace

unsigned default_worker_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<> run_to_completion(const PathOperation& path, unsigned workers) {
  workers = std::max(1u, workers);
  try {
    asio::io_context context(static_cast<int>(workers));
    std::optional<Result<>> outcome;
    asio::co_spawn(context, path(), [&](std::exception_ptr exception, Result<> result) {
      outcome = exception ? Result<>(error_from(std::move(exception))) : std::move(result);
      // Whatever the path left running ends with the runtime.
      context.stop();
    });

    Workers threads(context);
    try {
      threads.start(workers);
    } catch (const std::system_error& e) {
      threads.stop_and_join();
      return Error{e.code().message(), {}};
    }
    threads.join();
    if (!outcome)
      return Error{"the runtime stopped before the command finished", {}};
    return std::move(*outcome);
  } catch (const std::system_error& e) {
    return Error{e.code().message(), {}};
  } catch (const std::exception& e) {
    return Error{e.what(), {}};
  }
}

}  // namespace kelo_orv
