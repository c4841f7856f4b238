#include "standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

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

std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return {errno, std::system_category()};
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code write_locked(std::FILE* stream, std::string_view text) {
  ::flockfile(stream);
  std::fflush(stream);
  const std::error_code error = write_all(::fileno(stream), text);
  ::funlockfile(stream);
  return error;
}

}  // namespace

void prepare_standard_streams() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    reopen_on_dev_null_if_closed(fd);
}

std::error_code write_stdout(std::string_view text) {
  return write_locked(stdout, text);
}

std::error_code write_stderr(std::string_view text) {
  return write_locked(stderr, text);
}

}  // namespace kelo_orv
