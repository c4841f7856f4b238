/*
 * Decides whether a descriptor is the very file that a "<device>:<inode>" text names, by comparing
 * both numbers with what fstat reports. A missing or malformed text and a failed fstat all give
 * false.
 */
#include <kelo_log/journal_stream.hpp>

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <string_view>

namespace kelo_log {
namespace {

struct FileId {
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
};

// "<device>:<inode>", both in decimal, and nothing else.
std::optional<FileId> parse_file_id(std::string_view text) {
  FileId id;
  const char* const end = text.data() + text.size();
  auto [after_device, device_error] = std::from_chars(text.data(), end, id.device);
  // from_chars skips no blanks and takes no sign for an unsigned type, so " 8:12" and "-8:12" fail
  // here, as does a number too large for the type.
  if (device_error != std::errc() || after_device == text.data() || after_device == end ||
      *after_device != ':') {
    return std::nullopt;
  }
  const char* const inode_start = after_device + 1;
  auto [after_inode, inode_error] = std::from_chars(inode_start, end, id.inode);
  if (inode_error != std::errc() || after_inode == inode_start || after_inode != end)
    return std::nullopt;
  return id;
}

}  // namespace

bool is_journal_stream(const std::optional<std::string>& journal_stream, int fd) {
  if (!journal_stream)
    return false;
  const auto id = parse_file_id(*journal_stream);
  struct stat file {};
  if (!id || ::fstat(fd, &file) != 0)
    return false;
  return id->device == file.st_dev && id->inode == file.st_ino;
}

}  // namespace kelo_log
