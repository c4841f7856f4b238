// Signals by their names: the few an action's "stop_signal" may name, which
// the check of an action definition reads here, and the name any signal
// goes by in the lines the manager writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo_proc_dev {

// The signal a name gives, with or without the "SIG" prefix ("TERM",
// "SIGTERM"); nothing for a name outside the accepted few.
[[nodiscard]] std::optional<int> signal_from_name(std::string_view name);

// How a line names a signal: "SIGTERM", or "signal 42" for a number the
// system has no name for.
[[nodiscard]] std::string signal_name(int signal);

}  // namespace kelo_proc_dev
