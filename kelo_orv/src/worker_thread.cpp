/*
 * Wraps a POSIX thread with a chosen stack size in a movable owner that joins on destruction. The
 * work travels to the new thread as a heap object whose ownership passes over only once the thread
 * exists.
 */
#include "worker_thread.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

namespace kelo_orv {
namespace {

extern "C" void* run_work(void* raw) noexcept {
  // Frees the work on this thread when it ends. An exception escaping the work terminates the
  // process, as the function is noexcept.
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(raw));
  (*work)();
  return nullptr;
}

boost::system::error_code system_error(int code) {
  return {code, boost::system::system_category()};
}

}  // namespace

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : handle_(std::exchange(other.handle_, std::nullopt)) {}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    // A thread already held is waited for before its handle is overwritten, so this assignment can
    // block.
    join();
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

WorkerThread::~WorkerThread() {
  join();
}

void WorkerThread::join() noexcept {
  // Clearing the handle makes a second join, such as the destructor's, do nothing.
  if (handle_)
    (void)::pthread_join(*std::exchange(handle_, std::nullopt), nullptr);
}

boost::system::result<WorkerThread> WorkerThread::start(std::function<void()> work,
                                                        std::size_t stack_size) {
  pthread_attr_t attributes;
  if (const int failed = ::pthread_attr_init(&attributes); failed != 0)
    return system_error(failed);
  const auto page = static_cast<std::size_t>(::getpagesize());
  stack_size = std::max(stack_size, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  // Rounds up to whole pages: with 4096-byte pages, 20000 becomes 20480, and an exact multiple
  // stays as it is.
  stack_size = (stack_size + page - 1) / page * page;
  // From here errors are collected in `failed` instead of returned at once, so that the attributes
  // are destroyed on every path.
  int failed = ::pthread_attr_setstacksize(&attributes, stack_size);
  std::unique_ptr<std::function<void()>> owned;
  if (failed == 0) {
    owned.reset(new (std::nothrow) std::function<void()>(std::move(work)));
    failed = owned ? 0 : ENOMEM;
  }
  pthread_t handle{};
  if (failed == 0)
    failed = ::pthread_create(&handle, &attributes, run_work, owned.get());
  (void)::pthread_attr_destroy(&attributes);
  if (failed != 0)
    return system_error(failed);
  // The thread owns the work now.
  (void)owned.release();
  return WorkerThread(handle);
}

}  // namespace kelo_orv
