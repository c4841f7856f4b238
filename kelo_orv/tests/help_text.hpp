// The program's help, exactly as the parser produces it and the built
// program prints it.
#pragma once

#include <string_view>

namespace kelo_orv::test_support {

inline constexpr std::string_view help_text =
    "Kelo Orv — business data management backend\n"
    "\n"
    "Usage: kelo_orv [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --start    Register all components with kelo_proc and start them (idempotent)\n"
    "      --stop     Stop all components via kelo_proc\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

}  // namespace kelo_orv::test_support
