// The two commands of the launcher: register and start the product with the
// process manager, and stop it. Each is one path of the entry, returning
// success or the error the entry reports.
#pragma once

#include "outcome.hpp"

#include <boost/asio/awaitable.hpp>

namespace kelo_orv {

[[nodiscard]] boost::asio::awaitable<Outcome<>> start_all();
[[nodiscard]] boost::asio::awaitable<Outcome<>> stop_all();

}  // namespace kelo_orv
