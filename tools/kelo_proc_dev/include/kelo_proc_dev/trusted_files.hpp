// What the manager trusts on disk. It runs the scripts that its state file
// names, as its user, so it reads and writes only inside directories that no
// other user can change, and opens every file there relative to the
// directory's descriptor, never through a symbolic link. The listener, the
// state file, the action logs and the manager's own log file all open their
// files through here.
//
// The rules:
// - The directory itself, and every directory the manager creates on the way
//   to it, must belong to the effective uid and be writable by no one else.
// - A parent that already exists must belong to root or to the effective uid
//   and be writable by no one else, unless it is sticky (as /tmp is): others
//   cannot then rename or remove what is ours in it. A symbolic link among
//   the parents is followed only when it belongs to root or to the effective
//   uid, and the directory it leads to is held to the same rule.
// - A file must be a regular file of the effective uid, opened with
//   O_NOFOLLOW and O_NONBLOCK (a FIFO put in its place fails the check at
//   once instead of blocking the open), and no larger than its maximum.
#pragma once

#include <kelo_proc_dev/unique_fd.hpp>

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelo_proc_dev {

// Which directory a refusal is about, and where the user can point the
// manager instead.
struct DirectoryRole {
  std::string_view name;       // "socket directory"
  std::string_view elsewhere;  // "--socket or KELO_SOCKET_DIR"
  // A place of the user's own, as typed: the advice for a directory that
  // is shared or another's, which is never the user's to change.
  std::string_view example = "a new directory below your home directory";
};
inline constexpr DirectoryRole socket_directory_role{
    "socket directory", "--socket or KELO_SOCKET_DIR",
    "--socket ~/kelo/var/sockets/kelo_proc/rpc.sock"};
inline constexpr DirectoryRole log_directory_role{"log directory", "--log-dir",
                                                  "--log-dir ~/kelo/var/log/kelo_proc_dev"};
inline constexpr DirectoryRole log_file_directory_role{
    "log file's directory", "--log-file", "--log-file ~/kelo/var/log/kelo_proc_dev.log"};
inline constexpr DirectoryRole state_directory_role{
    "state directory", "--state-dir or XDG_STATE_HOME", "--state-dir ~/.local/state/kelo_proc_dev"};

// Opens the directory, creating each missing component with mode 0700, and
// holds it to the rules above. The refusal is one line naming the directory,
// its owner and mode, and how to fix it. A directory that is shared (sticky,
// as /tmp is, or any of root's when root runs the manager) or that belongs
// to someone else is never the user's to remove or to change: the advice
// then is a place of the user's own.
[[nodiscard]] boost::system::result<UniqueFd, std::string> open_private_directory(
    const std::filesystem::path& path, DirectoryRole role);

// How one file in a trusted directory is opened.
struct OwnFile {
  // O_RDONLY, O_RDWR, O_WRONLY | O_APPEND, each with O_CREAT where a
  // missing file is made (mode 0600).
  int flags = 0;
  // Larger files are refused before a byte is read.
  std::optional<std::uint64_t> max_bytes;
};

// Why a file was not opened, as it reads after the file's name ("is a FIFO,
// not a regular file"); `missing` when it does not exist and was not to be
// created.
struct FileRefusal {
  bool missing = false;
  std::string reason;
  // The system's error that comes closest (ELOOP for a link, EINVAL for a
  // file that is not regular, EPERM for another user's, EFBIG for one too
  // large), for a caller that can pass on a code only: a keeper.
  std::error_code code;
};

// Opens the file `name` inside `directory`.
[[nodiscard]] boost::system::result<UniqueFd, FileRefusal> open_own_file(int directory,
                                                                         std::string_view name,
                                                                         OwnFile how);

// A file mode as people write it, "0755" or "1777".
[[nodiscard]] std::string mode_text(unsigned mode);

}  // namespace kelo_proc_dev
