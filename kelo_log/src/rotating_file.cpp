#include <kelo_log/rotating_file.hpp>
#include <kelo_log/stream.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelo_log {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::string numbered(const std::string& name, int number) {
  return name + "." + std::to_string(number);
}

boost::system::result<int, std::error_code> open_for_append(int directory,
                                                            const std::string& name) {
  const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return last_error();
  return fd;
}

// How much of `text` goes into a file that holds `size` bytes: all of it
// when it fits, else the whole lines that fit, and into an empty file at
// least its first line.
std::size_t fitting(std::string_view text, std::uintmax_t size, std::uintmax_t max_bytes) {
  if (size + text.size() <= max_bytes)
    return text.size();
  std::size_t cut = 0;
  if (size < max_bytes) {
    // Below text.size(), or the whole text would have fit.
    const auto room = static_cast<std::size_t>(max_bytes - size);
    if (const auto end = text.rfind('\n', room - 1); end != std::string_view::npos)
      cut = end + 1;
  }
  if (cut == 0 && size == 0) {
    const auto end = text.find('\n');
    cut = end == std::string_view::npos ? text.size() : end + 1;
  }
  return cut;
}

}  // namespace

std::error_code rotate(int directory, const std::string& name, int keep) {
  for (int number = keep; number >= 1; --number) {
    const std::string from = number == 1 ? name : numbered(name, number - 1);
    if (::renameat(directory, from.c_str(), directory, numbered(name, number).c_str()) != 0 &&
        errno != ENOENT)
      return last_error();
  }
  return {};
}

boost::system::result<RotatingFile, std::error_code> RotatingFile::open(
    const std::filesystem::path& path, std::uintmax_t max_bytes) {
  auto fd = open_for_append(AT_FDCWD, path.string());
  if (!fd)
    return fd.error();
  return RotatingFile(*fd, AT_FDCWD, path.string(), max_bytes, open_for_append);
}

RotatingFile RotatingFile::adopt(int fd, int directory, std::string name, std::uintmax_t max_bytes,
                                 AppendOpener open_next) {
  return RotatingFile(fd, directory, std::move(name), max_bytes, std::move(open_next));
}

RotatingFile::RotatingFile(RotatingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      directory_(other.directory_),
      name_(std::move(other.name_)),
      max_bytes_(other.max_bytes_),
      open_next_(std::move(other.open_next_)),
      moved_aside_(other.moved_aside_) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::error_code RotatingFile::begin_new_file() {
  // A file already moved aside whose successor could not be opened is not
  // moved again: each move takes it one step down the chain, and past the
  // oldest it would be dropped with the text written to it meanwhile.
  if (!moved_aside_) {
    if (const auto moved = rotate(directory_, name_))
      return moved;
    moved_aside_ = true;
  }
  // Once moved, the name is free; until a new file is open there, the text
  // still goes to the old one, wherever it now is.
  auto fd = open_next_(directory_, name_);
  if (!fd)
    return fd.error();
  ::close(fd_);
  fd_ = *fd;
  moved_aside_ = false;
  return {};
}

WriteResult RotatingFile::write(std::string_view text) {
  WriteResult result;
  struct stat file {};
  if (::fstat(fd_, &file) != 0) {
    // Not measured, so never rotated: the text is kept all the same.
    result.write = write_all(fd_, text);
    return result;
  }
  auto size = static_cast<std::uintmax_t>(file.st_size);
  for (;;) {
    const std::size_t cut = fitting(text, size, max_bytes_);
    if (cut > 0) {
      if (const auto error = write_all(fd_, text.substr(0, cut))) {
        result.write = error;
        return result;
      }
      size += cut;
      text.remove_prefix(cut);
    }
    if (text.empty())
      return result;
    result.rotation = begin_new_file();
    if (result.rotation) {
      result.write = write_all(fd_, text);
      return result;
    }
    size = 0;
  }
}

}  // namespace kelo_log
