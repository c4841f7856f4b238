/*
 * Gathers output bytes in a fixed buffer and writes them to a rotating file in whole lines where
 * it can. Bytes enter through read_from or take, which write what is complete and hold the
 * unfinished tail; flush writes that tail, so it belongs after the last input.
 */
#include <kelo_proc_dev/output_pump.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelo_proc_dev {
namespace {

constexpr std::size_t buffer_bytes = max_held_line_bytes + output_read_bytes;

}  // namespace

void merge(kelo_log::WriteResult& into, const kelo_log::WriteResult& more) {
  if (!into.rotation)
    into.rotation = more.rotation;
  if (!into.write)
    into.write = more.write;
}

OutputPump::OutputPump(kelo_log::RotatingFile file, std::uint64_t max_file_bytes)
    : file_(std::move(file)),
      hold_limit_(static_cast<std::size_t>(
          std::clamp<std::uint64_t>(max_file_bytes, 1, max_held_line_bytes))),
      buffer_(std::make_unique<char[]>(buffer_bytes)) {}

// limit must be above zero, since a read of no bytes returns 0 and would count as the end.
OutputPump::Read OutputPump::read_from(int fd, std::size_t limit) {
  Read read;
  // Room for a whole read is always left: what is held stays below
  // max_held_line_bytes.
  const ssize_t got = ::read(fd, buffer_.get() + used_, std::min(limit, buffer_bytes - used_));
  if (got < 0) {
    read.ended = errno != EAGAIN && errno != EINTR;
    return read;
  }
  if (got == 0) {
    read.ended = true;
    return read;
  }
  read.bytes = static_cast<std::size_t>(got);
  used_ += read.bytes;
  read.written = write_complete_lines();
  return read;
}

kelo_log::WriteResult OutputPump::take(std::string_view bytes) {
  kelo_log::WriteResult result;
  while (!bytes.empty()) {
    // Never zero: fewer than max_held_line_bytes stay held after each pass, so the loop advances.
    const std::size_t part = std::min(bytes.size(), buffer_bytes - used_);
    std::memcpy(buffer_.get() + used_, bytes.data(), part);
    used_ += part;
    bytes.remove_prefix(part);
    merge(result, write_complete_lines());
  }
  return result;
}

kelo_log::WriteResult OutputPump::flush() {
  return write_front(used_);
}

kelo_log::WriteResult OutputPump::write_complete_lines() {
  const std::string_view held(buffer_.get(), used_);
  // For "ab\ncd" last is 2 and complete is 3, so "cd" is held, unless hold_limit_ is 2 or less and
  // all five bytes go.
  const auto last = held.rfind('\n');
  std::size_t complete = last == std::string_view::npos ? 0 : last + 1;
  if (used_ - complete >= hold_limit_)
    complete = used_;
  return write_front(complete);
}

// Written or lost, the bytes leave the buffer: a file that refuses them
// must not make the action wait.
kelo_log::WriteResult OutputPump::write_front(std::size_t count) {
  if (count == 0)
    return {};
  const auto result = file_.write(std::string_view(buffer_.get(), count));
  std::memmove(buffer_.get(), buffer_.get() + count, used_ - count);
  used_ -= count;
  return result;
}

}  // namespace kelo_proc_dev
