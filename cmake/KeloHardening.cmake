# The hardening that Debian builds its own programs with (checked buffer
# functions, stack protector, read-only relocations bound at start), in the
# optimised builds that get installed. Not with sanitizers, which replace the
# same functions, nor at -O0, where glibc cannot check them.
if(NOT KELO_SANITIZE)
  set(_kelo_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  target_compile_definitions(kelo_options INTERFACE $<${_kelo_optimised}:_FORTIFY_SOURCE=2>)
  target_compile_options(kelo_options INTERFACE $<${_kelo_optimised}:-fstack-protector-strong>)
  target_link_options(kelo_options INTERFACE $<${_kelo_optimised}:LINKER:-z,relro,-z,now>)
endif()
