/*
 * Builds socket paths from an environment lookup passed in by the caller, trying explicit
 * variables before HOME.
 */
#include <kelo_proc_sdk/discovery.hpp>

#include <utility>

namespace kelo_proc_sdk {

std::string join_path(std::string_view base, std::string_view piece) {
  std::string joined(base);
  // "/tmp" gains a slash, "/tmp/" keeps its one, and an empty base leaves the piece relative.
  if (!joined.empty() && joined.back() != '/')
    joined.push_back('/');
  joined.append(piece);
  return joined;
}

std::string socket_dir(const Environment& environment) {
  if (auto dir = environment("KELO_SOCKET_DIR"))
    return std::move(*dir);
  if (auto home = environment("HOME"))
    return join_path(*home, "kelo/var/sockets");
  return join_path("/tmp", "kelo/var/sockets");
}

std::optional<std::string> program_socket_dir(const Environment& environment,
                                              std::string_view program) {
  std::string dir;
  if (auto explicit_dir = environment("KELO_SOCKET_DIR")) {
    dir = std::move(*explicit_dir);
  } else if (auto home = environment("HOME")) {
    // Plain concatenation keeps the path absolute when HOME is empty; join_path would make it
    // relative.
    dir = std::move(*home) + "/kelo/var/sockets";
  } else {
    // Unlike socket_dir, there is no /tmp fallback here.
    return std::nullopt;
  }
  return join_path(dir, program);
}

std::string default_socket_path(const Environment& environment) {
  if (auto socket = environment("KELO_PROC_SOCKET"))
    return std::move(*socket);
  // With only HOME=/home/a set, this gives /home/a/kelo/var/sockets/kelo_proc/rpc.sock.
  return join_path(join_path(socket_dir(environment), "kelo_proc"), "rpc.sock");
}

}  // namespace kelo_proc_sdk
