# Sanitizers of the asan and tsan presets (KELO_SANITIZE), added to
# kelo_options, with the diagnostics that their instrumentation makes false.

string(REPLACE ";" "," _kelo_sanitize "${KELO_SANITIZE}")
# KELO_ADDRESS_SANITIZED is 1 in every file of a build under AddressSanitizer
# and 0 otherwise: its red zones, shadow memory and own descriptors change
# what a program needs, which the runtime's stacks and the tests of the built
# programs allow for.
set(_kelo_address_sanitized 0)
if(_kelo_sanitize MATCHES "(^|,)address(,|$)")
  set(_kelo_address_sanitized 1)
endif()
target_compile_definitions(kelo_options INTERFACE KELO_ADDRESS_SANITIZED=${_kelo_address_sanitized})

if(KELO_SANITIZE)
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

# The fuzz targets' coverage instrumentation (what -fsanitize=fuzzer adds to a
# compile) on every file but the test code, which no fuzz target links: the
# libraries, the programs and the fuzz targets share the precompiled headers
# made with the same flags, and only the fuzz targets' link adds libFuzzer's
# main.
if(KELO_BUILD_FUZZ)
  target_compile_options(kelo_options INTERFACE
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:KELO_TEST_CODE>>>:-fsanitize=fuzzer-no-link>)
endif()
