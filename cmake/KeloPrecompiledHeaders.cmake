# Asio, Beast, Boost.JSON and fmt, which almost every file parses, are
# precompiled once per build and reused by the targets that ask for them
# (kelo_target_defaults(<target> PRECOMPILED_HEADERS), and every test). A
# precompiled header holds only for code compiled as it was made: with the
# same library macros (so a target that reuses it links Boost.JSON and fmt,
# and GoogleTest for the tests' one), the same position independence and the
# same optimisation level. So there are three: the programs' (PIE), the
# installed libraries' (PIC) and the test code's (-O0, with GoogleTest and
# GoogleMock). spdlog is left out: precompiled, it slows every file that does
# not log. KELO_PRECOMPILED_HEADERS=OFF builds without them, which shows an
# include that a file forgot.
option(KELO_PRECOMPILED_HEADERS "Precompile the Asio, Beast, JSON and fmt headers" ON)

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

# kelo_reuse_precompiled_headers(<target>): <target> reuses the precompiled
# header that fits it, chosen once its position independence and its level
# are set (kelo_precompile_headers, at the end of the top-level file).
function(kelo_reuse_precompiled_headers target)
  if(KELO_PRECOMPILED_HEADERS)
    set_property(GLOBAL APPEND PROPERTY KELO_PRECOMPILED_TARGETS ${target})
  endif()
endfunction()

# _kelo_pch_target(<name>): the object library that precompiles the headers
# for code of the kind that <name> stands for.
function(_kelo_pch_target name)
  set(source ${CMAKE_BINARY_DIR}/kelo_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled headers' own translation unit.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE kelo_options kelo_warnings
    Boost::headers Boost::json kelo::fmt Threads::Threads)
  set(headers ${kelo_precompiled_headers})
  if(name STREQUAL "kelo_pch_pic")
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  elseif(name STREQUAL "kelo_pch_test")
    target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest)
    kelo_test_code(${name})
    list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# kelo_precompile_headers(): once every target is defined, each that asked
# reuses the header of its kind, made on first use.
function(kelo_precompile_headers)
  get_property(targets GLOBAL PROPERTY KELO_PRECOMPILED_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    get_target_property(test_code ${target} KELO_TEST_CODE)
    if(test_code)
      set(pch kelo_pch_test)
    elseif(pic)
      set(pch kelo_pch_pic)
    else()
      set(pch kelo_pch)
    endif()
    if(NOT TARGET ${pch})
      _kelo_pch_target(${pch})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
    # g++ 12 loses track of which inlined code came from a system header when
    # it reads a precompiled header, and reports its std::string false
    # positives (those of -Wno-restrict) under these names too.
    target_compile_options(${target} PRIVATE
      "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-stringop-overflow>")
  endforeach()
endfunction()
