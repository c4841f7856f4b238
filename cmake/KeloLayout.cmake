# How the optimised programs' code is laid out (the builds that
# KeloStaticRuntime.cmake links statically). Each function and object goes in
# a section of its own, and the sections that nothing reaches are left out of
# the link: a smaller image, and fewer of its pages touched by a short run.
if(KELO_STATIC_RUNTIME)
  target_compile_options(kelo_options INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(kelo_options INTERFACE LINKER:--gc-sections)
endif()

# kelo_link_laid_out(<target> <file>): links <target> with lld, which lays
# out the functions that <file> lists first and in its order, and packs the
# program's relative relocations (RELR: a bitmap per run of pointers in place
# of 24 bytes each, which a static PIE applies itself at every start: 25 000
# fewer instructions per kelo_orv run). A short run of kelo_orv executes a
# few hundred functions scattered over megabytes of text, and every page it
# touches is a fault; listed together they fill a few pages. The list is made
# by bench/symbol_order.sh; a name it has that the program no longer has is
# skipped, so a stale list costs speed, never behaviour. Without lld the
# target is linked as the others are.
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
