// The smallest records the sequences accept: an action with only its
// required members, and one service with one such action, so a test's
// scripted replies stay short.
#pragma once

#include <kelo_proc_sdk/records.hpp>

#include <string>
#include <utility>

namespace kelo_proc_sdk::test_support {

inline ActionSpec action(std::string name, std::string script) {
  ActionSpec spec;
  spec.name = std::move(name);
  spec.script = std::move(script);
  return spec;
}

inline ServiceRegistration one_action() {
  ServiceRegistration r;
  r.context_name = "core";
  r.service.name = "svc";
  r.service.actions = StringList{"a1"};
  r.actions = {action("a1", "/bin/a1")};
  return r;
}

}  // namespace kelo_proc_sdk::test_support
