#include <kelo_proc_dev/trusted_files.hpp>
#include <openrpc/error_text.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kelo_proc_dev {
namespace {

namespace fs = std::filesystem;

constexpr mode_t private_directory_mode = 0700;
constexpr mode_t private_file_mode = 0600;
// Tested as a mask: mode 0775 leaves 0020 and is refused where others may not write, while 0755
// leaves 0.
constexpr mode_t others_write = S_IWGRP | S_IWOTH;

std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode))
    return "regular file";
  if (S_ISDIR(mode))
    return "directory";
  if (S_ISLNK(mode))
    return "symbolic link";
  if (S_ISFIFO(mode))
    return "FIFO";
  if (S_ISSOCK(mode))
    return "socket";
  if (S_ISCHR(mode))
    return "character device";
  if (S_ISBLK(mode))
    return "block device";
  return "special file";
}

std::string mode_of(const struct stat& info) {
  // Drops the file type bits of st_mode, so 0100644 is shown as 0644.
  return mode_text(info.st_mode & 07777);
}

// The advice for a place that is not the user's to change.
std::string own_place(DirectoryRole role) {
  return fmt::format(
      "kelo_proc_dev keeps its files only in a directory of your own: choose one with {}, for "
      "example {}",
      role.elsewhere, role.example);
}

// Whether a directory of the user's own that others may write to is shared
// by design: sticky (as /tmp is), or root's when root runs the manager
// (/var/tmp, /var/local and their kind, which other programs rely on).
bool shared_by_design(const struct stat& info) {
  return (info.st_mode & S_ISVTX) != 0 || ::geteuid() == 0;
}

// The directory the manager keeps its files in, or one it created.
boost::system::result<void, std::string> check_own(const fs::path& path, const struct stat& info,
                                                   DirectoryRole role) {
  const uid_t self = ::geteuid();
  const bool others_write_to_it = (info.st_mode & others_write) != 0;
  if (info.st_uid != self) {
    return fmt::format(
        "refusing the {} {}: it belongs to uid {}, not to uid {} that runs kelo_proc_dev, and has "
        "mode {}{}; nothing in it is read, run or written. {}",
        role.name, path.string(), info.st_uid, self, mode_of(info),
        others_write_to_it ? ", so another user may have put files in it" : "", own_place(role));
  }
  if (!others_write_to_it)
    return {};
  if (shared_by_design(info)) {
    return fmt::format(
        "refusing the {} {}: its mode {} lets group or others write to it; nothing in it is "
        "read, run or written. {}",
        role.name, path.string(), mode_of(info), own_place(role));
  }
  return fmt::format(
      "refusing the {} {}: its owner is uid {} but its mode {} lets group or others write to "
      "it; nothing in it is read, run or written. Check what it holds and run chmod go-w {}, "
      "or choose another place with {}",
      role.name, path.string(), info.st_uid, mode_of(info), path.string(), role.elsewhere);
}

// A parent that existed already: whoever may change it could put a
// directory of their own where ours should be.
boost::system::result<void, std::string> check_parent(const fs::path& path, const struct stat& info,
                                                      DirectoryRole role) {
  const uid_t self = ::geteuid();
  const bool owner_trusted = info.st_uid == 0 || info.st_uid == self;
  const bool others_locked_out =
      (info.st_mode & others_write) == 0 || (info.st_mode & S_ISVTX) != 0;
  if (owner_trusted && others_locked_out)
    return {};
  const std::string advice =
      info.st_uid == self && !shared_by_design(info)
          ? fmt::format("Make it writable by its owner only, or choose another place with {}",
                        role.elsewhere)
          : own_place(role);
  return fmt::format(
      "refusing the {} below {}: that parent belongs to uid {} and has mode {}, so another "
      "user could replace what lies below it; nothing there is read, run or written. {}",
      role.name, path.string(), info.st_uid, mode_of(info), advice);
}

// The leading false sets this apart from a file that is simply missing, for which open_own_file()
// passes true. The caller picks the error number, as no system call need have failed.
FileRefusal refused(int error, std::string reason) {
  return FileRefusal{false, std::move(reason), std::error_code(error, std::system_category())};
}

// A failed call's refusal, its errno taken before anything else can change it.
FileRefusal failed(std::string_view what) {
  const std::error_code error(errno, std::system_category());
  return FileRefusal{false, fmt::format("{}: {}", what, openrpc::error_text(error)), error};
}

// Joins the paths without resolving links, so that the walk meets each link itself.
fs::path absolute_path(const fs::path& path) {
  if (path.is_absolute())
    return path;
  std::error_code ignored;
  const auto here = fs::current_path(ignored);
  return here / path;
}

}  // namespace

std::string mode_text(unsigned mode) {
  // Four digits with leading zeros, so 0700 is shown as 0700 and a sticky directory as 1777.
  return fmt::format("{:04o}", mode & 07777U);
}

boost::system::result<UniqueFd, std::string> open_private_directory(const fs::path& path,
                                                                    DirectoryRole role) {
  const fs::path whole = absolute_path(path);
  std::vector<std::string> names;
  for (const auto& piece : whole.relative_path()) {
    if (!piece.empty())
      names.push_back(piece.string());
  }
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current)
    return fmt::format("cannot open /: {}", openrpc::errno_text());
  fs::path walked = "/";
  // From the first directory the manager makes on, every one is its own.
  bool made_here = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    walked /= name;
    const bool last = i + 1 == names.size();
    struct stat entry {};
    if (::fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT)
        return fmt::format("cannot look at {}: {}", walked.string(), openrpc::errno_text());
      if (::mkdirat(current.get(), name.c_str(), private_directory_mode) != 0 && errno != EEXIST)
        return fmt::format("cannot create {}: {}", walked.string(), openrpc::errno_text());
      made_here = true;
      if (::fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return fmt::format("cannot look at {}: {}", walked.string(), openrpc::errno_text());
    }
    const bool strict = last || made_here;
    const bool link = S_ISLNK(entry.st_mode);
    if (link && strict) {
      // Another's link (/var/run, say) is not the user's to replace.
      const std::string advice =
          entry.st_uid == ::geteuid() && ::geteuid() != 0
              ? fmt::format(
                    "Replace it by a directory of your own with mode 0700, or choose "
                    "another place with {}",
                    role.elsewhere)
              : own_place(role);
      return fmt::format(
          "refusing the {} {}: it is a symbolic link, which kelo_proc_dev never follows there. {}",
          role.name, walked.string(), advice);
    }
    if (link) {
      // Who may change the link may point it anywhere.
      if (auto checked = check_parent(walked, entry, role); !checked)
        return checked.error();
    } else if (!S_ISDIR(entry.st_mode)) {
      return fmt::format("refusing the {} {}: {} is a {}, not a directory", role.name,
                         whole.string(), walked.string(), kind_of(entry.st_mode));
    }
    // The last one is opened for reading, so that it can be flushed.
    const int access = last ? O_RDONLY : O_PATH;
    UniqueFd next(::openat(current.get(), name.c_str(),
                           access | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
    if (!next)
      return fmt::format("cannot open {}: {}", walked.string(), openrpc::errno_text());
    struct stat opened {};
    if (::fstat(next.get(), &opened) != 0)
      return fmt::format("cannot look at {}: {}", walked.string(), openrpc::errno_text());
    auto checked = strict ? check_own(walked, opened, role) : check_parent(walked, opened, role);
    if (!checked)
      return checked.error();
    current = std::move(next);
  }
  if (names.empty()) {
    // "/" itself: root's, never the user's own.
    struct stat root {};
    if (::fstat(current.get(), &root) != 0)
      return fmt::format("cannot look at /: {}", openrpc::errno_text());
    if (auto checked = check_own("/", root, role); !checked)
      return checked.error();
    current = UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return current;
}

boost::system::result<UniqueFd, FileRefusal> open_own_file(int directory, std::string_view name,
                                                           OwnFile how) {
  const std::string file(name);
  // Looked at first, so that a device or a FIFO in its place is never even
  // opened; the check of the opened file below is the one that counts.
  struct stat entry {};
  if (::fstatat(directory, file.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(entry.st_mode))
      return refused(ELOOP, "is a symbolic link, which kelo_proc_dev never follows");
    if (!S_ISREG(entry.st_mode))
      return refused(EINVAL, fmt::format("is a {}, not a regular file", kind_of(entry.st_mode)));
  } else if (errno != ENOENT) {
    // A missing file is no failure yet: openat() below creates it if how.flags asks for that, and
    // otherwise reports ENOENT.
    return failed("cannot be looked at");
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO put there since the look, and O_NOCTTY keeps
  // a terminal from becoming the controlling one. The mode counts only when the file is created,
  // and the umask can still take bits away.
  UniqueFd fd(::openat(directory, file.c_str(),
                       how.flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                       private_file_mode));
  if (!fd) {
    // Replaced since the look: a link says ELOOP, a FIFO without a reader
    // ENXIO.
    if (errno == ENOENT)
      return FileRefusal{true, "does not exist", std::error_code(ENOENT, std::system_category())};
    if (errno == ELOOP)
      return refused(ELOOP, "is a symbolic link, which kelo_proc_dev never follows");
    if (errno == ENXIO)
      return refused(ENXIO, "is a FIFO or a socket, not a regular file");
    return failed("cannot be opened");
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return failed("cannot be looked at");
  if (!S_ISREG(info.st_mode))
    return refused(EINVAL, fmt::format("is a {}, not a regular file", kind_of(info.st_mode)));
  if (info.st_uid != ::geteuid()) {
    return refused(EPERM, fmt::format("belongs to uid {}, not to uid {} that runs kelo_proc_dev",
                                      info.st_uid, ::geteuid()));
  }
  // The limit itself is allowed: with max_bytes 1000, a file of 1000 bytes passes and one of 1001
  // is refused with EFBIG. Without max_bytes, size is not checked.
  if (how.max_bytes && static_cast<std::uint64_t>(info.st_size) > *how.max_bytes) {
    return refused(EFBIG, fmt::format("holds {} bytes, more than the {} allowed", info.st_size,
                                      *how.max_bytes));
  }
  // Blocking again for what follows: a regular file never waited anyway.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace kelo_proc_dev
