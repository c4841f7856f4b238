# The project's CMake helpers, one file per concern, included once from the
# top-level file: what every target is compiled with (language level,
# hardening, sanitizers, warnings), how fmt, spdlog and the C++ runtime are
# linked and the code laid out, how tests are registered, and the shared
# precompiled headers.

# kelo_options: the language level here, then what the files below add
# (hardening, sanitizers); kelo_warnings: the diagnostics. Both are linked
# into every target through kelo_target_defaults.
add_library(kelo_options INTERFACE)
add_library(kelo::options ALIAS kelo_options)
target_compile_features(kelo_options INTERFACE cxx_std_20)

include(${CMAKE_CURRENT_LIST_DIR}/KeloHardening.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KeloSanitizers.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KeloStaticRuntime.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KeloLayout.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KeloWarnings.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KeloTests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KeloPrecompiledHeaders.cmake)

# kelo_target_defaults(<target>): the options and warnings every target gets,
# and the shared precompiled headers (kelo_precompile_headers, called once
# every target is known). Linked for the build only: an installed library's
# interface names none of the project's own targets.
function(kelo_target_defaults target)
  target_link_libraries(${target} PRIVATE
    $<BUILD_INTERFACE:kelo_options> $<BUILD_INTERFACE:kelo_warnings>)
  set_property(GLOBAL APPEND PROPERTY KELO_TARGETS ${target})
endfunction()

# The install rules of the client library (after the options above).
include(${CMAKE_CURRENT_LIST_DIR}/KeloInstall.cmake)
