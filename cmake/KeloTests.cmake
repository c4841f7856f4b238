# The kinds of test that this build makes and registers; a test of another
# kind is still defined (so that its CMakeLists can name it) but left out of
# the build. The clang preset builds the unit tests only.
set(KELO_TEST_LABELS "unit;process;slow" CACHE STRING
  "Labels of the tests to build and register (unit, process, slow)")

# kelo_uses_programs(<target> <program>...): <target> runs the built
# programs named: it is compiled with <PROGRAM>_BINARY, the path of each
# (kelo_orv gives KELO_ORV_BINARY), and built after them. A program that is
# only needed beside another one (kelo_orv_ui beside kelo_orv) is named too.
function(kelo_uses_programs target)
  foreach(program IN LISTS ARGN)
    string(TOUPPER "${program}_BINARY" macro)
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
  endforeach()
  add_dependencies(${target} ${ARGN})
endfunction()

# kelo_test_code(<target>): <target> is test code (a test program or a helper
# that only tests link), compiled at -O0 in every build: the tests' files are
# most of the build and spend their time waiting on sockets and children,
# while the product's libraries that they test keep their own level.
function(kelo_test_code target)
  target_compile_options(${target} PRIVATE -O0)
  set_target_properties(${target} PROPERTIES KELO_TEST_CODE ON)
endfunction()

# kelo_add_test(<name> SOURCES ... [LIBRARIES ...] [LABELS ...] [PROGRAMS ...])
# A GoogleTest executable registered with ctest, one ctest entry per test
# case. Test programs go to tests/ of the build tree so that bin/ holds only
# the product's programs. A test that waits for a real time limit goes into an
# executable of its own labelled "slow"; those start first, since they take
# the longest and mostly wait. PROGRAMS: the built programs it runs, as with
# kelo_uses_programs.
function(kelo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS;PROGRAMS" ${ARGN})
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
  kelo_target_defaults(${name} PRECOMPILED_HEADERS)
  kelo_test_code(${name})
  # Boost.JSON and fmt too, which the tests' precompiled header was made with.
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main
    Boost::json kelo::fmt)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ARG_PROGRAMS)
    kelo_uses_programs(${name} ${ARG_PROGRAMS})
  endif()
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
