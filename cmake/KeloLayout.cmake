# How the optimised programs' code is laid out (the builds that
# KeloStaticRuntime.cmake links statically). Each function and object goes in
# a section of its own, and the sections that nothing reaches are left out of
# the link: a smaller image, and fewer of its pages touched by a short run.
if(KELO_STATIC_RUNTIME)
  target_compile_options(kelo_options INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(kelo_options INTERFACE LINKER:--gc-sections)
endif()
