# Asio, Beast, Boost.JSON and fmt are parsed by almost every file, and the
# parsing was a third of a file's compile time. They are precompiled once per
# build (kelo_pch) and reused by every target that sees the same library
# macros (BOOST_JSON_*, FMT_*): a precompiled header is only valid with the
# macros it was made with, and g++ falls back to parsing (clang fails)
# otherwise. So the targets that link Boost.JSON and fmt reuse it; the others
# (kelo_orv_ui, the log line) parse what they include. Test code has a
# variant of its own with GoogleTest and GoogleMock in it. spdlog is left
# out: taken as headers only (as the optimised builds once did), precompiled
# it made every file that did not need it some twenty seconds slower.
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

# _kelo_pch_target(<name> <kind>): the object library that precompiles the
# headers, for position-dependent code (PIE), position-independent code (PIC)
# or test code (TEST: GoogleTest's headers too, compiled as kelo_test_code
# compiles tests). Parsing GoogleTest and GoogleMock took every test file
# some three seconds.
function(_kelo_pch_target name kind)
  set(source ${CMAKE_BINARY_DIR}/kelo_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled headers' own translation unit.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE kelo_options kelo_warnings
    Boost::headers Boost::json kelo::fmt Threads::Threads)
  set(headers ${kelo_precompiled_headers})
  if(kind STREQUAL "PIC")
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  elseif(kind STREQUAL "TEST")
    target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest)
    kelo_test_code(${name})
    list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# kelo_precompile_headers(): called once every target is defined. A
# precompiled header is valid only for code of the same kind (g++ ignores a
# -fPIE header in a -fPIC compile, clang rejects it), so the installed
# libraries, which are position-independent, get a second one.
function(kelo_precompile_headers)
  if(NOT KELO_PRECOMPILED_HEADERS)
    return()
  endif()
  _kelo_pch_target(kelo_pch PIE)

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
    get_target_property(test_code ${target} KELO_TEST_CODE)
    # Test code is compiled at a level of its own, so the product's header
    # does not fit it; what does not link GoogleTest (the fake peers, the
    # tests' helpers: a few files) parses its headers.
    if(test_code AND NOT "GTest::gtest" IN_LIST links)
      continue()
    endif()
    if(pic)
      if(NOT TARGET kelo_pch_pic)
        _kelo_pch_target(kelo_pch_pic PIC)
      endif()
      target_precompile_headers(${target} REUSE_FROM kelo_pch_pic)
    elseif(test_code)
      if(NOT TARGET kelo_pch_test)
        _kelo_pch_target(kelo_pch_test TEST)
      endif()
      target_precompile_headers(${target} REUSE_FROM kelo_pch_test)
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
