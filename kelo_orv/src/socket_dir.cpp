#include "socket_dir.hpp"

#include "exit_status.hpp"

#include <string>

namespace kelo_orv {

std::optional<std::filesystem::path> find_program_socket_dir(
    const kelo_proc_sdk::Environment& environment) {
  std::filesystem::path socket_dir;
  if (auto explicit_dir = environment("KELO_SOCKET_DIR")) {
    socket_dir = std::move(*explicit_dir);
  } else if (auto home = environment("HOME")) {
    // Joined as text: a HOME ending in '/' gives "//", which names the same directory.
    socket_dir = *home + "/kelo/var/sockets";
  } else {
    return std::nullopt;
  }
  return socket_dir / "kelo_orv";
}

std::filesystem::path program_socket_dir(const kelo_proc_sdk::Environment& environment) {
  auto dir = find_program_socket_dir(environment);
  if (!dir)
    stop_process("HOME must be set");
  return std::move(*dir);
}

}  // namespace kelo_orv
