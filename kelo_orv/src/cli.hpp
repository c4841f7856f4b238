// The command line: its definition, the parse into `Args`, and the texts of
// the early exits (help, version, usage errors), which end the process before
// any runtime is built or any environment variable is read. Used by the entry.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kelo_orv {

inline constexpr std::string_view command_name = "kelo_orv";
inline constexpr std::string_view program_version = KELO_ORV_VERSION;
// Shown by --help, and registered as the service's description.
inline constexpr std::string_view about_text = "Kelo Orv — business data management backend";

struct Args {
  bool start = false;
  bool stop = false;
  friend bool operator==(const Args&, const Args&) = default;
};

// A command line that ends the process at once. `text` is the complete
// output: help and version go to standard output, a usage error to standard
// error.
struct ParseExit {
  enum class Kind { help, version, usage_error };
  Kind kind;
  std::string text;
};

using ParseOutcome = std::variant<Args, ParseExit>;

// The name shown in usage lines: the last path component of argv[0], or the
// command name when that is empty.
[[nodiscard]] std::string program_name(std::string_view argv0);

// Parses the process arguments; `arguments[0]` is argv[0].
[[nodiscard]] ParseOutcome parse_command_line(std::span<const char* const> arguments);

enum class Command { start, stop, backend };

// `--start` is tested first, so giving both flags runs the start command.
[[nodiscard]] Command choose_command(const Args& args);

}  // namespace kelo_orv
