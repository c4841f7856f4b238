# kelo_warnings: the diagnostics every target is compiled with; fatal with
# KELO_WARNINGS_AS_ERRORS (the developers' and CI presets).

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
  # In a unity build every source is an included file to g++, which then
  # reports each coroutine frame that holds a type of the file's own
  # anonymous namespace: a warning meant for headers.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:${CMAKE_UNITY_BUILD}>>:-Wno-subobject-linkage>
  $<$<BOOL:${KELO_WARNINGS_AS_ERRORS}>:-Werror>)
