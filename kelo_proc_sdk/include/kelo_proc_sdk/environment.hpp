// How the client library and the program read their environment variables.
// A value that is not valid UTF-8 counts as unset everywhere, so the one
// reader below returns text only when it is set and valid. Code that decides
// from the environment takes an `Environment` so tests can hand in a table
// instead of mutating the process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelo_proc_sdk {

// Returns the variable's value when it is set and valid UTF-8, else nothing.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// Returns the process environment's value of `name`, read afresh on every
// call, when it is set and valid UTF-8; nothing otherwise. Cannot fail.
[[nodiscard]] std::optional<std::string> process_environment(const char* name);

}  // namespace kelo_proc_sdk
