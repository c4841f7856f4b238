// An environment made of a table, for the code that takes a
// kelo_proc_sdk::Environment. Like the real reader, it knows nothing of
// values that are not UTF-8: a test leaves such a variable out.
#pragma once

#include <kelo_proc_sdk/environment.hpp>

#include <map>
#include <string>

namespace kelo_orv::test_support {

inline kelo_proc_sdk::Environment environment_of(std::map<std::string, std::string> table) {
  return [table = std::move(table)](const char* name) -> std::optional<std::string> {
    auto found = table.find(name);
    if (found == table.end())
      return std::nullopt;
    return found->second;
  };
}

}  // namespace kelo_orv::test_support
