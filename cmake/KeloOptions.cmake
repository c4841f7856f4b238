# Two INTERFACE targets linked into every target of the project: language
# level and sanitizers in kelo_options, diagnostics in kelo_warnings.

add_library(kelo_options INTERFACE)
add_library(kelo::options ALIAS kelo_options)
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
# through the kelo::static_runtime target that each program links. The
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
add_library(kelo::static_runtime ALIAS kelo_static_runtime)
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
add_library(kelo::warnings ALIAS kelo_warnings)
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

# kelo_target_defaults(<target>): the options and warnings every target gets,
# and the shared precompiled headers (see kelo_precompile_headers below).
# Linked for the build only: an installed library's interface names none of
# the project's own targets.
function(kelo_target_defaults target)
  target_link_libraries(${target} PRIVATE
    $<BUILD_INTERFACE:kelo_options> $<BUILD_INTERFACE:kelo_warnings>)
  set_property(GLOBAL APPEND PROPERTY KELO_TARGETS ${target})
endfunction()

# The kinds of test that this build makes and registers; a test of another
# kind is still defined (so that its CMakeLists can name it) but left out of
# the build. The clang preset builds the unit tests only.
set(KELO_TEST_LABELS "unit;process;slow" CACHE STRING
  "Labels of the tests to build and register (unit, process, slow)")

# kelo_add_test(<name> SOURCES ... [LIBRARIES ...] [LABELS ...])
# A GoogleTest executable registered with ctest, one ctest entry per test
# case. Test programs go to tests/ of the build tree so that bin/ holds only
# the product's programs. A test that waits for a real time limit goes into an
# executable of its own labelled "slow"; those start first, since they take
# the longest and mostly wait.
function(kelo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(wanted OFF)
  foreach(label IN LISTS ARG_LABELS)
    if(label IN_LIST KELO_TEST_LABELS)
      set(wanted ON)
    endif()
  endforeach()
  if(wanted)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  kelo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT wanted)
    return()
  endif()
  set(cost 1)
  if(slow IN_LIST ARG_LABELS)
    set(cost 1000)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" COST ${cost}
    DISCOVERY_TIMEOUT 60)
endfunction()

# kelo_tests_wanted(<label> <variable>): whether tests of that kind are built,
# for tests registered by hand (packaging/).
function(kelo_tests_wanted label variable)
  if(label IN_LIST KELO_TEST_LABELS)
    set(${variable} ON PARENT_SCOPE)
  else()
    set(${variable} OFF PARENT_SCOPE)
  endif()
endfunction()

# --- precompiled headers ------------------------------------------------
# Asio, Beast, Boost.JSON and fmt are parsed by almost every file, and the
# parsing was a third of a file's compile time. They are precompiled once per
# build (kelo_pch) and reused by every target that sees the same library
# macros (BOOST_JSON_*, FMT_*): a precompiled header is only valid with the
# macros it was made with, and g++ falls back to parsing (clang fails)
# otherwise. So the targets that link Boost.JSON and fmt reuse it; the others
# (kelo_orv_ui, the log line) parse what they include. spdlog is left out:
# the optimised builds take it as headers only, and precompiled that way it
# made every file that did not need it some twenty seconds slower to compile.
# KELO_PRECOMPILED_HEADERS=OFF builds without them, which shows an include
# that a file forgot.
option(KELO_PRECOMPILED_HEADERS "Precompile the Asio, Beast, JSON, fmt and spdlog headers" ON)

set(kelo_precompiled_headers
  <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/local/stream_protocol.hpp>
  <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/asio/write.hpp>
  <boost/beast/core/flat_buffer.hpp>
  <boost/beast/http/message.hpp>
  <boost/beast/http/parser.hpp>
  <boost/beast/http/read.hpp>
  <boost/beast/http/string_body.hpp>
  <boost/beast/http/write.hpp>
  <boost/describe/class.hpp>
  <boost/json/parse.hpp>
  <boost/json/serialize.hpp>
  <boost/json/value.hpp>
  <boost/system/result.hpp>
  <fmt/format.h>)

# _kelo_usage(<target> <variable>): the targets whose usage requirements
# (macros among them) reach <target>'s compilation: what it links itself,
# then what those pass on (not what they link only privately).
function(_kelo_usage target variable)
  set(seen)
  get_target_property(queue ${target} LINK_LIBRARIES)
  while(queue)
    list(POP_FRONT queue current)
    # A static library passes on what it links privately as $<LINK_ONLY:...>,
    # and what only the build tree sees is $<BUILD_INTERFACE:...>.
    while(current MATCHES "^\\$<(LINK_ONLY|BUILD_INTERFACE):(.*)>$")
      set(current "${CMAKE_MATCH_2}")
    endwhile()
    if(current MATCHES "\\$<" OR NOT TARGET ${current})
      continue()
    endif()
    get_target_property(real ${current} ALIASED_TARGET)
    if(real)
      set(current ${real})
    endif()
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(passed_on ${current} INTERFACE_LINK_LIBRARIES)
    if(passed_on)
      list(APPEND queue ${passed_on})
    endif()
  endwhile()
  set(${variable} ${seen} PARENT_SCOPE)
endfunction()

# _kelo_pch_target(<name> <pic>): the object library that precompiles the
# headers, with position-independent code or without.
function(_kelo_pch_target name pic)
  set(source ${CMAKE_BINARY_DIR}/kelo_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled headers' own translation unit.\n")
  add_library(${name} OBJECT ${source})
  if(pic)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_link_libraries(${name} PRIVATE kelo_options kelo_warnings
    Boost::headers Boost::json kelo::fmt Threads::Threads)
  target_precompile_headers(${name} PRIVATE ${kelo_precompiled_headers})
endfunction()

# kelo_precompile_headers(): called once every target is defined. A
# precompiled header is valid only for code of the same kind (g++ ignores a
# -fPIE header in a -fPIC compile, clang rejects it), so the installed
# libraries, which are position-independent, get a second one.
function(kelo_precompile_headers)
  if(NOT KELO_PRECOMPILED_HEADERS)
    return()
  endif()
  _kelo_pch_target(kelo_pch OFF)

  get_property(targets GLOBAL PROPERTY KELO_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(opt_out ${target} KELO_NO_PRECOMPILED_HEADERS)
    if(opt_out)
      continue()
    endif()
    _kelo_usage(${target} links)
    if(NOT "Boost::json" IN_LIST links OR NOT kelo_fmt IN_LIST links)
      continue()
    endif()
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    if(pic)
      if(NOT TARGET kelo_pch_pic)
        _kelo_pch_target(kelo_pch_pic ON)
      endif()
      target_precompile_headers(${target} REUSE_FROM kelo_pch_pic)
    else()
      target_precompile_headers(${target} REUSE_FROM kelo_pch)
    endif()
    # g++ 12 loses track of which inlined code came from a system header when
    # it reads a precompiled header, and then reports its known false
    # positives on std::string concatenation at -O2 and above (the ones that
    # -Wno-restrict silences) under these two names too.
    target_compile_options(${target} PRIVATE
      "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-stringop-overflow>")
  endforeach()
endfunction()

# The install rules of the client library (after the options above).
include(${CMAKE_CURRENT_LIST_DIR}/KeloInstall.cmake)
