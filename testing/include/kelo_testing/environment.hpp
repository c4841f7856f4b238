// An environment made of a table, for code that reads its variables through
// a function (kelo_proc_sdk::Environment) so that tests need not mutate the
// process environment. A name that is not in the table is unset. Like the
// real reader it knows nothing of values that are not UTF-8: a test leaves
// such a variable out.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kelo_testing {

inline std::function<std::optional<std::string>(const char* name)> environment_of(
    std::map<std::string, std::string> table) {
  return [table = std::move(table)](const char* name) -> std::optional<std::string> {
    const auto found = table.find(name);
    if (found == table.end())
      return std::nullopt;
    return found->second;
  };
}

}  // namespace kelo_testing
