// A thread started with a stack of a chosen size, which std::thread cannot
// give: it always takes the process's default (8 MiB here, and a page-table
// setup and an unmap of that size per run). Used by the runtime for its
// workers.
#pragma once

#include <boost/system/result.hpp>

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>

namespace kelo_orv {

// Joinable until joined; destroying or overwriting one that is still
// joinable joins it first, so no thread outlives the object that owns it.
class WorkerThread {
 public:
  WorkerThread() noexcept = default;
  WorkerThread(WorkerThread&& other) noexcept;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread();

  // Runs `work` on a new thread whose stack has `stack_size` bytes (rounded
  // up to what the system accepts), or gives the system's reason why not.
  // An exception escaping `work` ends the process, as with std::thread.
  [[nodiscard]] static boost::system::result<WorkerThread> start(std::function<void()> work,
                                                                 std::size_t stack_size);

  [[nodiscard]] bool joinable() const noexcept { return handle_.has_value(); }
  void join() noexcept;

 private:
  explicit WorkerThread(pthread_t handle) noexcept : handle_(handle) {}

  std::optional<pthread_t> handle_;
};

}  // namespace kelo_orv
