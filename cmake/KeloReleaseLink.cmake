# How the optimised builds that get installed are compiled and linked
# (Release and its kin, without sanitizers; KELO_STATIC_RUNTIME). A command
# is a process of a few milliseconds, most of which would go on resolving the
# shared libraries' symbols, so the programs carry their libraries inside,
# and kelo_orv, which runs for every command, is a static PIE laid out for a
# short run (kelo_orv_ui and kelo_proc_dev run for long and keep glibc
# shared). Debug and sanitizer builds keep the shared libraries.
if(NOT KELO_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(KELO_STATIC_RUNTIME ON)
else()
  set(KELO_STATIC_RUNTIME OFF)
endif()
# Boost.JSON and the Boost.Container it needs come from their archives.
set(Boost_USE_STATIC_LIBS ${KELO_STATIC_RUNTIME})

# Debian's hardening: checked buffer functions, stack protector, relocations
# read-only after start. Sanitizers replace the same functions, and at -O0
# glibc cannot check them.
if(NOT KELO_SANITIZE)
  set(_kelo_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  target_compile_definitions(kelo_options INTERFACE $<${_kelo_optimised}:_FORTIFY_SOURCE=2>)
  target_compile_options(kelo_options INTERFACE $<${_kelo_optimised}:-fstack-protector-strong>)
  target_link_options(kelo_options INTERFACE $<${_kelo_optimised}:LINKER:-z,relro,-z,now>)
endif()

# Every target names fmt and spdlog as kelo::fmt and kelo::spdlog, so one
# choice holds for the whole tree. Debian ships both as shared libraries and
# headers: here each is compiled once into an archive of the build's own
# (static_fmt.cpp, static_spdlog.cpp) and the other files see declarations.
# kelo::static_runtime (the other programs) takes libstdc++ and libgcc from their
# archives; kelo::static_pie (kelo_orv) links glibc in too, so the loader has
# nothing to resolve. -static-pie takes libstdc++ and libgcc by itself, and
# beside -static-libstdc++ g++ 12 links a program without an interpreter, so
# the two never go together.
add_library(kelo_static_runtime INTERFACE)
add_library(kelo::static_runtime ALIAS kelo_static_runtime)
add_library(kelo_static_pie INTERFACE)
add_library(kelo::static_pie ALIAS kelo_static_pie)
if(KELO_STATIC_RUNTIME)
  # Only the headers of the imported targets: fmt::fmt says FMT_SHARED, and
  # Debian's spdlog targets link the shared libraries.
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
  # A section per function and object, and the link drops those nothing
  # reaches: a smaller image, fewer pages touched by a short run.
  target_compile_options(kelo_options INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(kelo_options INTERFACE LINKER:--gc-sections)
else()
  add_library(kelo_fmt INTERFACE)
  target_link_libraries(kelo_fmt INTERFACE fmt::fmt)
  add_library(kelo_spdlog INTERFACE)
  target_link_libraries(kelo_spdlog INTERFACE spdlog::spdlog)
endif()
add_library(kelo::fmt ALIAS kelo_fmt)
add_library(kelo::spdlog ALIAS kelo_spdlog)

# kelo_link_laid_out(<target> <file>): links <target> with lld, which puts
# the functions that <file> lists (bench/symbol_order.sh writes it) first
# and together, so a short run touches a few pages of text, and packs the
# relative relocations that a static PIE applies at every start (RELR). A
# name the program lacks is skipped: a stale list costs speed, not
# behaviour. Without lld the target is linked as the others are.
function(kelo_link_laid_out target file)
  if(NOT KELO_STATIC_RUNTIME)
    return()
  endif()
  find_program(KELO_LLD ld.lld)
  if(NOT KELO_LLD)
    message(STATUS "ld.lld not found: ${target} is linked without its function order "
      "(scripts/setup.sh installs lld)")
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=lld
    LINKER:--symbol-ordering-file=${file} LINKER:--no-warn-symbol-ordering
    LINKER:--pack-dyn-relocs=relr)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
endfunction()
