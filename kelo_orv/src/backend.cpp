#include "backend.hpp"

#include "cli.hpp"
#include "logging.hpp"
#include "socket_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace kelo_orv {
namespace {

namespace asio = boost::asio;
using kelo_proc_sdk::Error;
using kelo_proc_sdk::Result;

template <class Code>
Error os_error(const Code& code) {
  return Error{code.message(), {}};
}

Error errno_error() {
  return os_error(std::error_code(errno, std::system_category()));
}

}  // namespace

Result<> remove_stale_socket(const std::filesystem::path& socket_path) {
  struct stat target {};
  // stat() follows links: a dangling link, or any name stat cannot resolve,
  // counts as nothing there.
  if (::stat(socket_path.c_str(), &target) != 0)
    return {};
  // unlink() rather than remove(): an empty directory must not vanish quietly.
  if (::unlink(socket_path.c_str()) != 0)
    return errno_error();
  return {};
}

asio::awaitable<Result<>> run_backend() {
  init_logging();
  const std::filesystem::path socket_path = program_socket_dir() / "rpc.sock";

  std::error_code created;
  std::filesystem::create_directories(socket_path.parent_path(), created);
  if (created)
    co_return os_error(created);
  if (auto removed = remove_stale_socket(socket_path); !removed)
    co_return removed;

  // SIGINT is caught from before the announcement on, so that whoever waits
  // for the announcement and then interrupts always gets an orderly stop.
  asio::signal_set interrupt(co_await asio::this_coro::executor);
  boost::system::error_code listening;
  interrupt.add(SIGINT, listening);

  spdlog::info("kelo_orv v{}", program_version);
  spdlog::info("kelo_orv backend — placeholder (not yet implemented)");
  if (listening)
    co_return os_error(listening);

  auto [waited, signal_number] = co_await interrupt.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)signal_number;
  if (waited)
    co_return os_error(waited);

  spdlog::info("kelo_orv stopped");
  (void)::unlink(socket_path.c_str());
  co_return Result<>{};
}

}  // namespace kelo_orv
