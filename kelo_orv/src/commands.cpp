#include "commands.hpp"

namespace kelo_orv {

boost::asio::awaitable<kelo_proc_sdk::Result<>> start_all() {
  co_return kelo_proc_sdk::Error{"the start command is not available yet", {}};
}

boost::asio::awaitable<kelo_proc_sdk::Result<>> stop_all() {
  co_return kelo_proc_sdk::Error{"the stop command is not available yet", {}};
}

}  // namespace kelo_orv
