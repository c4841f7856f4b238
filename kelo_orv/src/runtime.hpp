// The asynchronous runtime of one run: worker threads started on demand, at
// most one per processor the process may run on, each running an io_context
// of its own, on which the chosen command runs as the single top-level
// coroutine while the calling thread only waits. Used by the entry.
#pragma once

#include "outcome.hpp"
#include "worker_thread.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <functional>

namespace kelo_orv {

// The chosen command, as the entry hands it to the runtime.
using CommandOperation = std::function<boost::asio::awaitable<Outcome<>>()>;

// Starts one thread running `work`, or gives the system's reason why not.
// A seam: tests make it fail.
using StartThread = std::function<boost::system::result<WorkerThread>(std::function<void()> work)>;

// The stack of each worker, in place of the process's default of 8 MiB. The
// command's coroutine frames live on the heap, so the stack holds only the
// handler running at the moment: the deepest use measured was 88 KiB, when
// Boost.JSON frees a reply nested as deep as the transport reads (it recurses
// through every level), and 32 KiB in every other path of the test suite.
//
// AddressSanitizer's red zones make every frame several times larger, so its
// builds (KELO_ADDRESS_SANITIZED, which the build sets) keep the usual 8 MiB.
inline constexpr std::size_t worker_stack_size =
    KELO_ADDRESS_SANITIZED ? std::size_t{8} * 1024 * 1024 : std::size_t{256} * 1024;

// A worker thread with a stack of worker_stack_size.
[[nodiscard]] boost::system::result<WorkerThread> start_system_thread(std::function<void()> work);

// The processors in the process's CPU affinity mask (so that taskset and
// container limits count), at least one.
[[nodiscard]] unsigned default_worker_count();

// Runs `command` to completion on a fresh runtime and returns its outcome
// once every started worker has ended. The first worker starts with it;
// another only when work is queued, or a connection opened, while every
// started one has work, never more than `max_workers`, so a command that
// awaits one thing after another runs on one worker. A connection runs on
// the worker it is placed on (see openrpc/connection_placement.hpp), which is
// the calling one unless that one has other work. Tasks the command left
// behind are abandoned with the runtime. A first worker that cannot be
// started (the command then never runs), or an exception escaping it,
// becomes an error; a later one
// that cannot be started leaves the runtime on the workers it has.
[[nodiscard]] Outcome<> run_to_completion(const CommandOperation& command,
                                          unsigned max_workers = default_worker_count(),
                                          const StartThread& start_thread = start_system_thread);

}  // namespace kelo_orv
