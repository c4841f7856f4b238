#include <kelo_proc_sdk/manager_error.hpp>
#include <openrpc/error_code.hpp>

#include <fmt/format.h>

#include <string>

namespace kelo_proc_sdk {
namespace {

// error_category has a protected non-virtual destructor by design: categories
// are never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ManagerCategory final : public boost::system::error_category {
 public:
  // A fixed identity, as the library's other categories have: conditions
  // from two copies of the static library in one program compare equal.
  constexpr ManagerCategory() noexcept : error_category(0x6b656c6f70726f64) {}

  [[nodiscard]] const char* name() const noexcept override { return "kelo_proc"; }

  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<ManagerError>(value)) {
      case ManagerError::service_not_set:
        return "service not set";
      case ManagerError::action_not_set:
        return "action not set";
      case ManagerError::state_not_stored:
        return "state not stored";
      case ManagerError::manager_stopping:
        return "manager is stopping";
      case ManagerError::state_unusable:
        return "state file unusable";
    }
    return fmt::format("process manager error {}", value);
  }

  // A peer's code stands for the condition of the same number.
  [[nodiscard]] bool equivalent(const boost::system::error_code& code,
                                int condition) const noexcept override {
    return code.category() == openrpc::rpc_category() && code.value() == condition;
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& manager_category() noexcept {
  static const ManagerCategory category;
  return category;
}

}  // namespace kelo_proc_sdk
