# The project's CMake helpers, one file per concern, included once from the
# top-level file. kelo_options carries the language level and what the files
# below add (sanitizers, the release build); kelo_warnings the diagnostics.
add_library(kelo_options INTERFACE)
add_library(kelo::options ALIAS kelo_options)
target_compile_features(kelo_options INTERFACE cxx_std_20)

include(${CMAKE_CURRENT_LIST_DIR}/KeloSanitizers.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KeloReleaseLink.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KeloWarnings.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KeloTests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KeloPrecompiledHeaders.cmake)

# kelo_target_defaults(<target> [PRECOMPILED_HEADERS]): the options and
# warnings every target gets, linked for the build only (an installed
# library's interface names none of the project's own targets); with
# PRECOMPILED_HEADERS, the target reuses the shared precompiled header.
function(kelo_target_defaults target)
  cmake_parse_arguments(ARG "PRECOMPILED_HEADERS" "" "" ${ARGN})
  target_link_libraries(${target} PRIVATE
    $<BUILD_INTERFACE:kelo_options> $<BUILD_INTERFACE:kelo_warnings>)
  if(ARG_PRECOMPILED_HEADERS)
    kelo_reuse_precompiled_headers(${target})
  endif()
endfunction()

# The install rules of the client library (after the options above).
include(${CMAKE_CURRENT_LIST_DIR}/KeloInstall.cmake)
