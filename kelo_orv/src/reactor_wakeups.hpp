// Makes sure a worker's io_context can be woken. Its epoll reactor registers
// two descriptors of its own when it is made, the one other threads wake it
// through and the timer descriptor, and ignores a failure of either
// (fs.epoll.max_user_watches used up, ENOMEM): the worker then sleeps through
// the work posted to it, or every timer, for ever. Used by the runtime as it
// starts each worker.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace kelo_orv {

// Registers whichever of the two descriptors the reactor of `context` failed
// to register, as the reactor itself would have. The system's error when
// that fails too; success when both are in place. The reactor must exist
// (any I/O object or timer of the context makes it).
[[nodiscard]] boost::system::error_code ensure_reactor_wakeups(boost::asio::io_context& context);

}  // namespace kelo_orv
