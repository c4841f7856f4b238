#include "cli.hpp"

#include <openrpc/utf8.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelo_orv {
namespace {

constexpr std::string_view options_terminator = "--";

std::string version_line() {
  return fmt::format("{} {}", command_name, program_version);
}

std::string usage_line(std::string_view name) {
  return fmt::format("Usage: {} [OPTIONS]\n", name);
}

// Help in the layout users of this program know: about text, usage line and
// one aligned row per option, short form first when there is one.
class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    struct Row {
      std::string shorts;
      std::string longs;
      std::string description;
    };
    std::vector<Row> rows;
    std::size_t long_width = 0;
    for (const CLI::Option* option : app->get_options()) {
      Row row;
      for (const std::string& s : option->get_snames())
        row.shorts += fmt::format("-{}, ", s);
      for (const std::string& l : option->get_lnames()) {
        row.longs += fmt::format("{}--{}", row.longs.empty() ? "" : ", ", l);
      }
      row.description = option->get_description();
      long_width = std::max(long_width, row.longs.size());
      rows.push_back(std::move(row));
    }

    std::string out = fmt::format("{}\n\n{}\nOptions:\n", about_text, usage_line(name));
    for (const Row& row : rows) {
      fmt::format_to(std::back_inserter(out), "  {:>4}{:<{}}  {}\n", row.shorts, row.longs,
                     long_width, row.description);
    }
    return out;
  }
};

ParseExit usage_error(std::string_view problem, std::string_view name) {
  return {ParseExit::Kind::usage_error,
          fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", problem,
                      usage_line(name))};
}

ParseExit unexpected_argument(std::string_view argument, std::string_view name) {
  return usage_error(
      fmt::format("unexpected argument '{}' found", openrpc::utf8::decode_lossy(argument)), name);
}

enum class Verdict { flag, help, version, unexpected };

Verdict verdict_of(const CLI::App& app, const std::string& option_name) {
  const CLI::Option* option = app.get_option_no_throw(option_name);
  if (option == nullptr)
    return Verdict::unexpected;
  if (option == app.get_help_ptr())
    return Verdict::help;
  if (option == app.get_version_ptr())
    return Verdict::version;
  return Verdict::flag;
}

// What one argument decides on its own: a flag decides nothing, help,
// version or an argument that is none of the options decides the outcome.
// A group of short flags ("-hV") is judged flag by flag.
Verdict verdict_of_argument(const CLI::App& app, std::string_view argument) {
  // None of the options takes a value: "--start=yes", "--stop=" or "-V=1"
  // is refused as a whole.
  if (argument.size() < 2 || argument.front() != '-' || argument.find('=') != argument.npos)
    return Verdict::unexpected;
  if (argument[1] == '-')
    return verdict_of(app, std::string(argument));
  for (const char letter : argument.substr(1)) {
    const Verdict verdict = verdict_of(app, std::string{'-', letter});
    if (verdict != Verdict::flag)
      return verdict;
  }
  return Verdict::flag;
}

// Arguments are judged left to right and the first that is not a flag
// decides, so that "--bogus -h" is the usage error it starts with and
// "-h --bogus" is help. Nothing when every argument is a flag.
std::optional<ParseExit> first_decision(const CLI::App& app, std::span<const char* const> arguments,
                                        std::string_view name) {
  bool after_terminator = false;
  for (const char* raw : arguments.subspan(1)) {
    const std::string_view argument(raw);
    if (!after_terminator && argument == options_terminator) {
      after_terminator = true;
      continue;
    }
    // After "--" every argument is positional, and there are none.
    const Verdict verdict =
        after_terminator ? Verdict::unexpected : verdict_of_argument(app, argument);
    switch (verdict) {
      case Verdict::flag:
        continue;
      case Verdict::help:
        return ParseExit{ParseExit::Kind::help, app.help()};
      case Verdict::version:
        return ParseExit{ParseExit::Kind::version, version_line() + "\n"};
      case Verdict::unexpected:
        return unexpected_argument(argument, name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string program_name(std::string_view argv0) {
  const std::size_t slash = argv0.rfind('/');
  const std::string_view last = slash == argv0.npos ? argv0 : argv0.substr(slash + 1);
  return std::string(last.empty() ? command_name : last);
}

ParseOutcome parse_command_line(std::span<const char* const> arguments) {
  const std::string name = program_name(arguments.empty() ? "" : arguments.front());
  Args args;

  CLI::App app{std::string(about_text), name};
  app.formatter(std::make_shared<HelpFormatter>());
  // The help flag is set after the two commands so that it is listed after them.
  app.set_help_flag();
  app.add_flag("--start", args.start,
               "Register all components with kelo_proc and start them (idempotent)")
      ->disable_flag_override();
  app.add_flag("--stop", args.stop, "Stop all components via kelo_proc")->disable_flag_override();
  app.set_help_flag("-h,--help", "Print help")->disable_flag_override();
  app.set_version_flag("-V,--version", version_line(), "Print version")->disable_flag_override();

  if (arguments.empty())
    return args;
  if (auto decision = first_decision(app, arguments, name))
    return std::move(*decision);
  // Only flags are left, which the parser sets; it has nothing to refuse.
  try {
    app.parse(static_cast<int>(arguments.size()), arguments.data());
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what(), name);
  }
  return args;
}

Command choose_command(const Args& args) {
  if (args.start)
    return Command::start;
  if (args.stop)
    return Command::stop;
  return Command::backend;
}

}  // namespace kelo_orv
