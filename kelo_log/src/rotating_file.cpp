#include <kelo_log/rotating_file.hpp>
#include <kelo_log/stream.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace kelo_log {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::filesystem::path numbered(const std::filesystem::path& path, int number) {
  return path.string() + "." + std::to_string(number);
}

boost::system::result<int, std::error_code> open_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return last_error();
  return fd;
}

}  // namespace

std::error_code rotate(const std::filesystem::path& path, int keep) {
  for (int number = keep; number >= 1; --number) {
    const std::filesystem::path from = number == 1 ? path : numbered(path, number - 1);
    if (::rename(from.c_str(), numbered(path, number).c_str()) != 0 && errno != ENOENT)
      return last_error();
  }
  return {};
}

boost::system::result<RotatingFile, std::error_code> RotatingFile::open(std::filesystem::path path,
                                                                        std::uintmax_t max_bytes) {
  auto fd = open_for_append(path);
  if (!fd)
    return fd.error();
  return RotatingFile(std::move(path), max_bytes, *fd);
}

RotatingFile::RotatingFile(RotatingFile&& other) noexcept
    : path_(std::move(other.path_)),
      max_bytes_(other.max_bytes_),
      fd_(std::exchange(other.fd_, -1)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::error_code RotatingFile::reopen() {
  auto fd = open_for_append(path_);
  if (!fd)
    return fd.error();
  ::close(fd_);
  fd_ = *fd;
  return {};
}

WriteResult RotatingFile::write(std::string_view line) {
  WriteResult result;
  struct stat file {};
  if (::fstat(fd_, &file) == 0 && file.st_size > 0 &&
      static_cast<std::uintmax_t>(file.st_size) + line.size() > max_bytes_) {
    result.rotation = rotate(path_);
    // Once moved, the path is free; until a new file is open there, the
    // line still goes to the old one, wherever it now is.
    if (!result.rotation)
      result.rotation = reopen();
  }
  result.write = write_all(fd_, line);
  return result;
}

}  // namespace kelo_log
