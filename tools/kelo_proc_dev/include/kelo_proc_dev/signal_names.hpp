// The signals an action's "stop_signal" may name, by their names: the
// check of an action definition reads them here.
#pragma once

#include <optional>
#include <string_view>

namespace kelo_proc_dev {

// The signal a name gives, with or without the "SIG" prefix ("TERM",
// "SIGTERM"); nothing for a name outside the accepted few.
[[nodiscard]] std::optional<int> signal_from_name(std::string_view name);

}  // namespace kelo_proc_dev
