# Two INTERFACE targets linked into every target of the project: language
# level and sanitizers in kelo_options, diagnostics in kelo_warnings.

add_library(kelo_options INTERFACE)
target_compile_features(kelo_options INTERFACE cxx_std_20)

# The hardening that Debian builds its own programs with (checked buffer
# functions, stack protector, read-only relocations bound at start), in the
# optimised builds that get installed. Not with sanitizers, which replace the
# same functions, nor at -O0, where glibc cannot check them.
if(NOT KELO_SANITIZE)
  set(_kelo_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  target_compile_definitions(kelo_options INTERFACE $<${_kelo_optimised}:_FORTIFY_SOURCE=2>)
  target_compile_options(kelo_options INTERFACE $<${_kelo_optimised}:-fstack-protector-strong>)
  target_link_options(kelo_options INTERFACE $<${_kelo_optimised}:LINKER:-z,relro,-z,now>)
endif()

if(KELO_SANITIZE)
  string(REPLACE ";" "," _kelo_sanitize "${KELO_SANITIZE}")
  target_compile_options(kelo_options INTERFACE
    -fsanitize=${_kelo_sanitize} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(kelo_options INTERFACE -fsanitize=${_kelo_sanitize})
  # Asio's fenced blocks use std::atomic_thread_fence, which g++ 12 warns
  # ThreadSanitizer cannot see; Asio's own locking is what orders the work.
  if(_kelo_sanitize MATCHES "thread")
    target_compile_options(kelo_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  endif()
  # Sanitizer instrumentation confuses g++ 12's flow analysis: it reports
  # variants moved out of coroutine frames as maybe uninitialized.
  target_compile_options(kelo_options INTERFACE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  # clang 14 cannot emit the function-type check of -fsanitize=function for
  # the split parts of a coroutine ("Cannot represent a difference across
  # sections"), and every coroutine of Asio would need it.
  if(_kelo_sanitize MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(kelo_options INTERFACE -fno-sanitize=function)
  endif()
endif()

# The product's programs are started for every command and finish within
# milliseconds, and resolving the symbols of the shared libstdc++, libgcc_s,
# libfmt, libspdlog and libboost_json was most of such a run's work (and
# their mapped pages most of its memory). So in the optimised builds that get
# installed (the same ones as the hardening above) those come into the
# programs themselves: fmt and spdlog as headers, Boost.JSON (and the
# Boost.Container it needs) from its static archive, libstdc++ and libgcc
# through the kelo_static_runtime target that each program links. The
# programs stay position-independent and dynamically linked against glibc:
# a fully static program would lose the loader's hardening and the package
# checks reject it. Debug and sanitizer builds keep the shared libraries.
#
# Every target names fmt, spdlog and Boost.JSON as kelo::fmt, kelo::spdlog
# and Boost::json, so one choice holds for the whole tree; the imported
# targets they refer to come from find_package in the top-level file.
if(NOT KELO_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(KELO_STATIC_RUNTIME ON)
else()
  set(KELO_STATIC_RUNTIME OFF)
endif()
set(Boost_USE_STATIC_LIBS ${KELO_STATIC_RUNTIME})

add_library(kelo_fmt INTERFACE)
add_library(kelo::fmt ALIAS kelo_fmt)
add_library(kelo_spdlog INTERFACE)
add_library(kelo::spdlog ALIAS kelo_spdlog)
add_library(kelo_static_runtime INTERFACE)
if(KELO_STATIC_RUNTIME)
  target_link_libraries(kelo_fmt INTERFACE fmt::fmt-header-only)
  # Debian's spdlog::spdlog_header_only links the shared libfmt, so only its
  # headers are taken, with the external fmt above.
  target_include_directories(kelo_spdlog INTERFACE
    $<TARGET_PROPERTY:spdlog::spdlog_header_only,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(kelo_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
  target_link_libraries(kelo_spdlog INTERFACE kelo_fmt Threads::Threads)
  target_link_options(kelo_static_runtime INTERFACE -static-libstdc++ -static-libgcc)
else()
  target_link_libraries(kelo_fmt INTERFACE fmt::fmt)
  target_link_libraries(kelo_spdlog INTERFACE spdlog::spdlog)
endif()

add_library(kelo_warnings INTERFACE)
target_compile_options(kelo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  # g++ 12 reports std::string concatenation as overlapping memcpy at -O2 and
  # above (a known false positive of that release).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  # g++ 12 with the sanitizers pairs the class-specific operator delete of
  # Asio's coroutine frames with the global operator new (a false positive;
  # the frame's own operator new is the one that runs).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  # g++ 12 reports null dereferences inside Asio's scheduler once it is
  # inlined at -O2 and above (flow-based, so system-header suppression does
  # not apply); clang's front-end check has no such false positives.
  $<$<CXX_COMPILER_ID:Clang>:-Wnull-dereference>
  $<$<BOOL:${KELO_WARNINGS_AS_ERRORS}>:-Werror>)

# kelo_target_defaults(<target>): the options and warnings every target gets.
function(kelo_target_defaults target)
  target_link_libraries(${target} PRIVATE kelo_options kelo_warnings)
endfunction()

# kelo_add_test(<name> SOURCES ... [LIBRARIES ...] [LABELS ...])
# A GoogleTest executable registered with ctest, one ctest entry per test
# case. Test programs go to tests/ of the build tree so that bin/ holds only
# the product's programs. A test that waits for a real time limit goes into an
# executable of its own labelled "slow".
function(kelo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kelo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
