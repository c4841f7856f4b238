/*
 * Condenses a service list into one line of text, cut off after a given number of entries, with
 * control characters escaped.
 */
#include <kelo_proc_dev/service_list.hpp>
#include <openrpc/printable.hpp>

#include <fmt/format.h>

#include <iterator>

namespace kelo_proc_dev {

std::string status_summary(const ServiceListOutput& list, std::size_t max_shown) {
  const std::size_t count = list.services.size();
  if (count == 0)
    return "no services";
  // With 5 services and max_shown 3, the text opens with "5 services:", shows three entries and
  // ends in ", …".
  std::string text = fmt::format("{} service{}:", count, count == 1 ? "" : "s");
  for (std::size_t i = 0; i < count && i < max_shown; ++i) {
    const ServiceListEntry& entry = list.services[i];
    fmt::format_to(std::back_inserter(text), "{} {}/{} {}", i == 0 ? "" : ",",
                   openrpc::escape_controls(entry.context), openrpc::escape_controls(entry.name),
                   openrpc::escape_controls(entry.state));
  }
  if (count > max_shown)
    text += ", …";
  return text;
}

}  // namespace kelo_proc_dev
