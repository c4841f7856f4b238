// The hint of a usage error: the option a mistyped one most likely meant
// ("--stauts": "--status"), for the manager's command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_proc_dev {

// The known option closest to `typed` (its "=value" part aside): the only
// one that it begins, else the nearest within a few typing slips (a letter
// left out, added, changed, or two letters swapped), the first listed on a
// tie. Nothing when none is that close.
[[nodiscard]] std::optional<std::string> closest_option(std::string_view typed,
                                                        const std::vector<std::string>& known);

}  // namespace kelo_proc_dev
