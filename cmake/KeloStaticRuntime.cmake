# The product's programs are started for every command and finish within
# milliseconds, and resolving the symbols of the shared libstdc++, libgcc_s,
# libfmt, libspdlog and libboost_json was most of such a run's work (and
# their mapped pages most of its memory). So in the optimised builds that get
# installed (the same ones that KeloHardening.cmake hardens) those come into
# the programs themselves: fmt and spdlog from archives of the build's own
# (below), Boost.JSON (and the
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
# Debian ships fmt and spdlog as shared libraries and headers only, and taken
# as headers (FMT_HEADER_ONLY, spdlog's header-only mode) their formatting
# code, logger and registry were compiled again in every file that includes
# them: a fifth of the release build's compile time. So here each is compiled
# once, into an archive of the build's own (cmake/static_fmt.cpp,
# cmake/static_spdlog.cpp), from the same headers; the others see only
# declarations. The installed client library names Debian's shared fmt, whose
# symbols are the same.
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

add_library(kelo_static_runtime INTERFACE)
add_library(kelo::static_runtime ALIAS kelo_static_runtime)
add_library(kelo_static_pie INTERFACE)
add_library(kelo::static_pie ALIAS kelo_static_pie)
if(KELO_STATIC_RUNTIME)
  # Only the headers of the imported targets are taken: fmt::fmt says
  # FMT_SHARED, and Debian's spdlog targets link the shared libraries.
  add_library(kelo_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/static_fmt.cpp)
  target_include_directories(kelo_fmt SYSTEM PUBLIC
    $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(kelo_fmt PRIVATE kelo_options)
  add_library(kelo_spdlog STATIC ${CMAKE_CURRENT_LIST_DIR}/static_spdlog.cpp)
  target_include_directories(kelo_spdlog SYSTEM PUBLIC
    $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(kelo_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
  target_link_libraries(kelo_spdlog PUBLIC kelo_fmt Threads::Threads PRIVATE kelo_options)
  target_link_options(kelo_static_runtime INTERFACE -static-libstdc++ -static-libgcc)
  target_link_options(kelo_static_pie INTERFACE -static-pie)
else()
  add_library(kelo_fmt INTERFACE)
  target_link_libraries(kelo_fmt INTERFACE fmt::fmt)
  add_library(kelo_spdlog INTERFACE)
  target_link_libraries(kelo_spdlog INTERFACE spdlog::spdlog)
endif()
add_library(kelo::fmt ALIAS kelo_fmt)
add_library(kelo::spdlog ALIAS kelo_spdlog)
