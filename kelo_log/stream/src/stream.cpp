/*
 * Loops over write(2) until a text is out, on a bare descriptor or beneath a stdio stream.
 */
#include <kelo_log/stream.hpp>

#include <unistd.h>

#include <cerrno>

namespace kelo_log {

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

std::error_code write_whole(std::FILE* stream, std::string_view text) {
  ::flockfile(stream);
  // write_all goes around the stdio buffer, so text buffered earlier would otherwise come out
  // after this one.
  std::fflush(stream);
  const std::error_code error = write_all(::fileno(stream), text);
  ::funlockfile(stream);
  return error;
}

}  // namespace kelo_log
