// The asynchronous runtime of one run: one io_context served by one worker
// thread per processor, on which the chosen path runs as the single top-level
// coroutine while the calling thread only waits. Used by the entry.
#pragma once

#include <kelo_proc_sdk/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace kelo_orv {

using PathOperation = std::function<boost::asio::awaitable<kelo_proc_sdk::Result<>>()>;

// One per available processor, at least one.
[[nodiscard]] unsigned default_worker_count();

// Runs `path` to completion on a fresh runtime of `workers` threads and
// returns its result once every worker has ended. Tasks the path left behind
// are abandoned with the runtime. A runtime that cannot be built, or an
// exception escaping the path, becomes an error result.
[[nodiscard]] kelo_proc_sdk::Result<> run_to_completion(const PathOperation& path,
                                                        unsigned workers = default_worker_count());

}  // namespace kelo_orv
