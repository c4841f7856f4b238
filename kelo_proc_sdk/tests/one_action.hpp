// The smallest registration the sequences accept: one service with one
// action, so a test's scripted replies stay short.
#pragma once

#include <kelo_proc_sdk/records.hpp>

namespace kelo_proc_sdk::test_support {

inline ServiceRegistration one_action() {
  ServiceRegistration r;
  r.context_name = "core";
  r.service.name = "svc";
  r.service.actions = StringList{"a1"};
  ActionSpec spec;
  spec.name = "a1";
  spec.script = "/bin/a1";
  r.actions = {spec};
  return r;
}

}  // namespace kelo_proc_sdk::test_support
