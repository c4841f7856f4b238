// Parameter and result records shaped like the process manager's, for the
// tests that encode calls and decode their replies.
#pragma once

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace openrpc::test_records {

struct NameParams {
  std::string name;
  std::optional<std::string> context;
};
BOOST_DESCRIBE_STRUCT(NameParams, (), (name, context))

struct StatusResult {
  std::optional<std::int64_t> pid;
  std::optional<std::string> state;
};
BOOST_DESCRIBE_STRUCT(StatusResult, (), (pid, state))

}  // namespace openrpc::test_records
