#include "backend.hpp"

#include "cli.hpp"
#include "logging.hpp"
#include "socket_dir.hpp"
#include <openrpc/error_text.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <pthread.h>
#include <sys/signalfd.h>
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

// Never runs: SIGINT is blocked in every thread of the backend mode and read
// from a descriptor instead. Installed so that the process shows SIGINT as
// caught, as it is, from the moment it is.
void interrupt_is_read_elsewhere(int /*signal*/) {}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// SIGINT as a descriptor that becomes readable with each one. A SIGINT that
// came before, while nothing waited for it, takes its default action first,
// as it would have without the block.
Result<asio::posix::stream_descriptor> watch_interrupts(const asio::any_io_executor& executor) {
  const sigset_t set = interrupt_set();
  sigset_t pending;
  if (::sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1)
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd == -1)
    return errno_error();
  struct sigaction caught {};
  caught.sa_handler = interrupt_is_read_elsewhere;
  sigemptyset(&caught.sa_mask);
  ::sigaction(SIGINT, &caught, nullptr);
  return asio::posix::stream_descriptor(executor, fd);
}

}  // namespace

void block_interrupts() {
  const sigset_t set = interrupt_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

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
  // A listener that cannot be had is the waiting that fails: the mode has
  // announced itself by then.
  auto interrupts = watch_interrupts(co_await asio::this_coro::executor);

  spdlog::info("kelo_orv v{}", program_version);
  spdlog::info("kelo_orv backend — placeholder (not yet implemented)");
  if (!interrupts)
    co_return interrupts.error();

  // The first SIGINT is read; the ones after it stay blocked and pending in
  // every thread until the exit, so a held Ctrl-C cannot cut the stop short.
  signalfd_siginfo received{};
  auto [waited, size] = co_await asio::async_read(
      *interrupts, asio::buffer(&received, sizeof received), asio::as_tuple(asio::use_awaitable));
  (void)size;
  if (waited)
    co_return os_error(waited);

  spdlog::info("kelo_orv stopped");
  (void)::unlink(socket_path.c_str());
  co_return Outcome<>{};
}

}  // namespace kelo_orv
