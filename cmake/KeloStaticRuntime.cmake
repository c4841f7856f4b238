# The product's programs are started for every command and finish within
# milliseconds, and resolving the symbols of the shared libstdc++, libgcc_s,
# libfmt, libspdlog and libboost_json was most of such a run's work (and
# their mapped pages most of its memory). So in the optimised builds that get
# installed (the same ones that KeloHardening.cmake hardens) those come into
# the programs themselves: fmt and spdlog as headers, Boost.JSON (and the
# Boost.Container it needs) from its static archive, libstdc++ and libgcc
# through the kelo::static_runtime target that each program links. Debug and
# sanitizer builds keep the shared libraries.
#
# kelo_orv, which runs for every command, links kelo::static_pie instead: a
# static position-independent program, glibc included, so that the loader
# has nothing to resolve (that was 370 to 410 us of a run). It keeps what the
# hardening gives (the image is loaded at a random address, its relocations
# are applied at start and then made read-only). -static-pie takes libstdc++
# and libgcc from their archives by itself; with -static-libstdc++
# -static-libgcc beside it g++ 12 links a program that needs libc.so.6 and has
# no interpreter, so the two never go together. The package names the source
# packages linked in (Built-Using, cmake/Packaging.cmake). kelo_orv_ui and
# kelo_proc_dev run for long and keep glibc shared. memcheck cannot follow
# the allocations of a static program, so scripts/ci-valgrind.sh runs
# kelo_orv_dynamic: the same objects linked as the other programs are.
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
add_library(kelo_static_pie INTERFACE)
add_library(kelo::static_pie ALIAS kelo_static_pie)
if(KELO_STATIC_RUNTIME)
  target_link_libraries(kelo_fmt INTERFACE fmt::fmt-header-only)
  # Debian's spdlog::spdlog_header_only links the shared libfmt, so only its
  # headers are taken, with the external fmt above.
  target_include_directories(kelo_spdlog INTERFACE
    $<TARGET_PROPERTY:spdlog::spdlog_header_only,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(kelo_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
  target_link_libraries(kelo_spdlog INTERFACE kelo_fmt Threads::Threads)
  target_link_options(kelo_static_runtime INTERFACE -static-libstdc++ -static-libgcc)
  target_link_options(kelo_static_pie INTERFACE -static-pie)
else()
  target_link_libraries(kelo_fmt INTERFACE fmt::fmt)
  target_link_libraries(kelo_spdlog INTERFACE spdlog::spdlog)
endif()
