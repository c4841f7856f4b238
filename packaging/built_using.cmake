# Run by CPack once it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# writes the Built-Using field into the programs' package, which CPack's DEB
# generator has no variable for. The package is unpacked, the field put
# before Description, and the package built again from the same tree with
# the same root ownership that CPack gives its files.
#   CPACK_KELO_BUILT_USING  the field's value (cmake/Packaging.cmake)
#   CPACK_PACKAGE_FILES     the packages CPack made

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  if(NOT name MATCHES "^kelo-orv_.*\\.deb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/built_using")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  if(control MATCHES "\nBuilt-Using:")
    message(FATAL_ERROR "${name} already has a Built-Using field")
  endif()
  string(REPLACE "\nDescription:" "\nBuilt-Using: ${CPACK_KELO_BUILT_USING}\nDescription:"
    control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "Built-Using: ${CPACK_KELO_BUILT_USING} (${name})")
endforeach()
