// Where a manager keeps what outlives it: a state directory of its own
// (--state-dir, else $XDG_STATE_HOME/kelo_proc_dev, else
// ~/.local/state/kelo_proc_dev) rather than the socket's directory, which is
// often $XDG_RUNTIME_DIR and emptied at logout. In it one directory per
// socket, named after the socket's path, holds that manager's snapshot,
// journal and action logs, so that two managers on two sockets never share
// a file, and the socket's lock keeps a second manager off its directory.
// A state file that an earlier version kept beside the socket is moved
// there once. The server and `--logs` use it.
#pragma once

#include <kelo_proc_dev/durable_file.hpp>
#include <kelo_proc_sdk/environment.hpp>

#include <boost/system/result.hpp>

#include <filesystem>
#include <string>

namespace kelo_proc_dev {

// $XDG_STATE_HOME/kelo_proc_dev when that is an absolute path, else
// $HOME/.local/state/kelo_proc_dev; the refusal says what to set.
[[nodiscard]] boost::system::result<std::filesystem::path, std::string> default_state_dir(
    const kelo_proc_sdk::Environment& environment);

// The name of a socket's directory: its absolute path without the leading
// "/", each "/" as "-", and each byte that is not a letter, a digit, ":",
// "_" or "." (nor a leading ".") as "\xNN", as systemd-escape --path writes
// it ("/run/user/1000/kelo_proc/rpc.sock": "run-user-1000-kelo_proc-rpc.sock").
// Two paths never share a name; one too long for a file name keeps its
// beginning and ends in a hash of the whole.
[[nodiscard]] std::string socket_directory_name(const std::filesystem::path& socket);

// The files of the manager on `socket`.
struct ManagerFiles {
  std::filesystem::path directory;   // <state dir>/<socket_directory_name>
  std::filesystem::path state_file;  // <directory>/state.json, its journal beside it
  std::filesystem::path log_dir;     // <directory>/logs
};
[[nodiscard]] ManagerFiles manager_files(const std::filesystem::path& state_dir,
                                         const std::filesystem::path& socket);

// Where an earlier version kept the snapshot of the manager on `socket`:
// beside it, as <socket>.state.json (its journal <socket>.state.journal).
[[nodiscard]] std::filesystem::path old_state_file(const std::filesystem::path& socket);

// Moves the snapshot and journal found at `old_file` (inside the trusted
// directory `old_directory`) to `new_file` (written through `ops`, inside
// its trusted directory): each is written there whole and flushed, then
// the old ones are removed, and the move is logged. True when there was
// something to move. A move cut short by a crash is taken up again at the
// next start, as the files already at the new place are the old ones'
// copies; anything else already there is a conflict that moves nothing,
// and the error says which files and what to do, as it does for a file
// that cannot be read or written.
[[nodiscard]] boost::system::result<bool, std::string> move_old_state(
    int old_directory, const std::filesystem::path& old_file, FileOps& ops, int new_directory,
    const std::filesystem::path& new_file);

}  // namespace kelo_proc_dev
