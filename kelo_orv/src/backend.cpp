#include "backend.hpp"

#include "cli.hpp"
#include "logging.hpp"
#include "socket_dir.hpp"
#include <openrpc/error_text.hpp>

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

// The system's text in the one form the whole program shows it in:
// "Permission denied (os error 13)".
template <class Code>
Error os_error(const Code& code) {
  return Error{openrpc::error_text(code), {}};
}

Error errno_error() {
  return os_error(std::error_code(errno, std::system_category()));
}

bool names_a_directory(const std::filesystem::path& path) {
  struct stat found {};
  return ::stat(path.c_str(), &found) == 0 && S_ISDIR(found.st_mode);
}

}  // namespace

Result<> make_directories(const std::filesystem::path& directory) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& component : directory) {
    prefix /= component;
    if (::mkdir(prefix.c_str(), 0777) == 0)
      continue;
    const int failure = errno;
    // Following links, as the rest of the path's use does.
    if (failure == EEXIST && names_a_directory(prefix))
      continue;
    return os_error(std::error_code(failure, std::system_category()));
  }
  return {};
}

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

asio::awaitable<Outcome<>> run_backend() {
  if (auto logging = init_logging(); !logging)
    co_return logging;
  auto socket_dir = program_socket_dir();
  if (!socket_dir)
    co_return socket_dir.error();
  const std::filesystem::path socket_path = *socket_dir / "rpc.sock";

  if (auto created = make_directories(socket_path.parent_path()); !created)
    co_return created.error();
  if (auto removed = remove_stale_socket(socket_path); !removed)
    co_return removed.error();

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
  co_return Outcome<>{};
}

}  // namespace kelo_orv
