/*
 * Readies the process's standard descriptors and the handling of broken pipes, then writes output
 * while remembering the first error, which callers collect at the end through failure().
 */
#include "standard_streams.hpp"

#include <kelo_log/stream.hpp>
#include <openrpc/error_text.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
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
  // The order matters: open() returns the lowest free descriptor, so filling 0 before 1 and 1
  // before 2 makes each one land in its own place.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    reopen_on_dev_null_if_closed(fd);
}

kelo_proc_sdk::Error stdout_write_failed(const std::error_code& ec) {
  return kelo_proc_sdk::Error{"cannot write to standard output: " + openrpc::error_text(ec), {}};
}

void StandardOutput::write(std::string_view text) {
  // Later texts are still attempted after a failure, but their errors do not replace the first.
  const std::error_code written = kelo_log::write_whole(stdout, text);
  if (written && !first_failure_)
    first_failure_ = written;
}

std::optional<kelo_proc_sdk::Error> StandardOutput::failure() const {
  if (!first_failure_)
    return std::nullopt;
  return stdout_write_failed(first_failure_);
}

}  // namespace kelo_orv
