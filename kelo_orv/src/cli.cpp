#include "cli.hpp"

#include <openrpc/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

namespace kelo_orv {
namespace {

// What giving an option does: set a flag of `Args`, or end the parse.
enum class Effect { start, stop, help, version };

struct Option {
  char short_name;  // '\0' when the option has no short form
  std::string_view long_name;
  std::string_view description;
  Effect effect;
};

// Every option the program knows, in the order --help lists them. The parse
// and the help both read this table and nothing else.
//
// The parse is our own rather than getopt_long's: getopt_long takes any
// unambiguous prefix of a long option ("--sta" would be "--start"), moves
// operands behind the options, prints its own diagnostics and keeps its
// position in globals, none of which this command line has.
constexpr std::array options{
    Option{'\0', "start", "Register all components with kelo_proc and start them (idempotent)",
           Effect::start},
    Option{'\0', "stop", "Stop all components via kelo_proc", Effect::stop},
    Option{'h', "help", "Print help", Effect::help},
    Option{'V', "version", "Print version", Effect::version},
};

constexpr std::string_view options_terminator = "--";

const Option* find_long(std::string_view name) {
  const auto* found = std::ranges::find(options, name, &Option::long_name);
  return found == options.end() ? nullptr : found;
}

const Option* find_short(char letter) {
  if (letter == '\0')
    return nullptr;
  const auto* found = std::ranges::find(options, letter, &Option::short_name);
  return found == options.end() ? nullptr : found;
}

std::string usage_line(std::string_view name) {
  return fmt::format("Usage: {} [OPTIONS]\n", name);
}

// About text, usage line and one aligned row per option, short form first
// when there is one.
std::string help_text(std::string_view name) {
  constexpr std::string_view long_prefix = "--";
  std::size_t long_width = 0;
  for (const Option& option : options)
    long_width = std::max(long_width, long_prefix.size() + option.long_name.size());

  std::string out = fmt::format("{}\n\n{}\nOptions:\n", about_text, usage_line(name));
  for (const Option& option : options) {
    const std::string shorts =
        option.short_name == '\0' ? std::string() : fmt::format("-{}, ", option.short_name);
    fmt::format_to(std::back_inserter(out), "  {:>4}{:<{}}  {}\n", shorts,
                   fmt::format("{}{}", long_prefix, option.long_name), long_width,
                   option.description);
  }
  return out;
}

ParseExit unexpected_argument(std::string_view argument, std::string_view name) {
  return {ParseExit::Kind::usage_error,
          fmt::format("error: unexpected argument '{}' found\n\n{}\nFor more information, try "
                      "'--help'.\n",
                      openrpc::utf8::decode_lossy(argument), usage_line(name))};
}

// Sets the flag an option stands for, or gives the exit it decides.
std::optional<ParseExit> apply(const Option& option, Args& args, std::string_view name) {
  switch (option.effect) {
    case Effect::start:
      args.start = true;
      return std::nullopt;
    case Effect::stop:
      args.stop = true;
      return std::nullopt;
    case Effect::help:
      return ParseExit{ParseExit::Kind::help, help_text(name)};
    case Effect::version:
      return ParseExit{ParseExit::Kind::version,
                       fmt::format("{} {}\n", command_name, program_version)};
  }
  return std::nullopt;
}

// One argument's options: a long option spelled in full, or a group of
// short ones ("-hV"), judged letter by letter. The first that ends the parse
// decides; a letter that names no option makes the whole argument the
// offender.
std::optional<ParseExit> read_argument(std::string_view argument, Args& args,
                                       std::string_view name) {
  // None of the options takes a value: "--start=yes", "--stop=" or "-V=1"
  // is refused as a whole.
  if (argument.size() < 2 || argument.front() != '-' || argument.find('=') != argument.npos)
    return unexpected_argument(argument, name);
  if (argument[1] == '-') {
    const Option* option = find_long(argument.substr(2));
    return option == nullptr ? unexpected_argument(argument, name) : apply(*option, args, name);
  }
  for (const char letter : argument.substr(1)) {
    const Option* option = find_short(letter);
    if (option == nullptr)
      return unexpected_argument(argument, name);
    if (auto exit = apply(*option, args, name))
      return exit;
  }
  return std::nullopt;
}

}  // namespace

std::string program_name(std::string_view argv0) {
  const std::size_t slash = argv0.rfind('/');
  const std::string_view last = slash == argv0.npos ? argv0 : argv0.substr(slash + 1);
  return std::string(last.empty() ? command_name : last);
}

// Arguments are judged left to right and the first that is not a flag
// decides, so that "--bogus -h" is the usage error it starts with and
// "-h --bogus" is help.
ParseOutcome parse_command_line(std::span<const char* const> arguments) {
  Args args;
  if (arguments.empty())
    return args;
  const std::string name = program_name(arguments.front());
  bool after_terminator = false;
  for (const char* raw : arguments.subspan(1)) {
    const std::string_view argument(raw);
    if (!after_terminator && argument == options_terminator) {
      after_terminator = true;
      continue;
    }
    // After "--" every argument is an operand, and the program takes none.
    if (after_terminator)
      return unexpected_argument(argument, name);
    if (auto exit = read_argument(argument, args, name))
      return std::move(*exit);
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
