#include "logging.hpp"

#include "log_filter.hpp"
#include <kelo_log/logger.hpp>

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <utility>

namespace kelo_orv {

Outcome<> init_logging(const kelo_proc_sdk::Environment& environment) {
  const std::string target(log_target);
  auto logger = kelo_log::make_logger(
      target, log_filter_from(environment("KELO_LOG")).level_for(target),
      kelo_log::colour_enabled(environment("NO_COLOR")), kelo_log::standard_output_writer(target));
  try {
    // Registering throws when the name is taken, so it comes before the default is replaced: a
    // repeated call leaves the current logger in place.
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    return Stop{"Unable to install global subscriber"};
  }
  spdlog::set_default_logger(std::move(logger));
  return {};
}

}  // namespace kelo_orv
