#include "standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace kelo_orv {
namespace {

void reopen_on_dev_null_if_closed(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
    return;
  const int opened = ::open("/dev/null", O_RDWR);
  if (opened == -1 || opened == fd)
    return;
  // The lower descriptors are open, so open() normally returns `fd` itself;
  // move it there if it did not.
  ::dup2(opened, fd);
  ::close(opened);
}

}  // namespace

void prepare_standard_streams() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    reopen_on_dev_null_if_closed(fd);
}

}  // namespace kelo_orv
