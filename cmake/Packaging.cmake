# The Debian packages, built by CPack from the install rules, one per
# component:
#   cpack --preset deb        (scripts/package.sh runs the whole way)
# gives kelo-orv_<version>_<arch>.deb with the programs in /usr/bin, their
# manual pages, the bash completion, kelo_proc_dev's systemd user units and
# /usr/share/doc/kelo-orv (component "programs"), and libkelo-proc-sdk-dev_<version>_<arch>.deb with the client
# library for the product family's other programs: headers, static
# libraries, CMake package and pkg-config file (component "dev").

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelo-orv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The kelo_orv developers")
set(CPACK_PACKAGE_CONTACT "The kelo_orv developers <developers@kelo-orv.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian ships stripped programs; the symbols belong in a debug package.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY before the text of every
# component's package unless it is CPack's own default, and each package
# needs a synopsis of its own: so each text below starts with its synopsis
# and the shared summary stays at that default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")

# --- kelo-orv: the programs ---------------------------------------------
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME kelo-orv)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION admin)
# Dependencies on shared libraries are read off the programs by dpkg-shlibdeps.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
# The completions in /usr/share/bash-completion are loaded by it; a minimal
# install has none.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS bash-completion)
# The synopsis, then the long text, which CPack indents for the control file.
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION [=[launcher and backend of the Kelo Orv business data product
kelo_orv registers the product's backend and web interface with the
product family's process manager over JSON-RPC on a Unix-domain socket,
starts and stops them, and runs the backend in the foreground.
.
The package also holds kelo_orv_ui, a placeholder web interface, and
kelo_proc_dev, a small process manager for development and tests that
runs the product on one machine, with systemd user units that start it
on the first connection to its socket.]=])

# The optimised programs carry code from static archives of other source
# packages: glibc's (kelo_orv is a static program), libstdc++ and libgcc
# (gcc-12's), and Boost.JSON with Boost.Container. Debian records those in
# Built-Using, so that the archive knows to rebuild the package after one of
# them is fixed. The source packages are asked of dpkg for the archives that
# this compiler links, so the field names the versions built with. fmt and
# spdlog are compiled here from their headers (KeloReleaseLink.cmake), which
# Debian does not list there.
function(_kelo_built_using variable)
  set(${variable} "" PARENT_SCOPE)
  find_program(KELO_DPKG_QUERY dpkg-query)
  if(NOT KELO_STATIC_RUNTIME OR NOT KELO_DPKG_QUERY)
    return()
  endif()
  set(archives)
  foreach(archive IN ITEMS libc.a libstdc++.a libgcc.a libgcc_eh.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${archive}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND archives "${path}")
  endforeach()
  foreach(target IN ITEMS Boost::json Boost::container)
    if(TARGET ${target})
      get_target_property(path ${target} LOCATION)
      list(APPEND archives "${path}")
    endif()
  endforeach()
  set(sources)
  foreach(archive IN LISTS archives)
    file(REAL_PATH "${archive}" archive)
    execute_process(COMMAND ${KELO_DPKG_QUERY} --search "${archive}"
      OUTPUT_VARIABLE owner RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    if(NOT failed)
      execute_process(COMMAND ${KELO_DPKG_QUERY} --show
        "--showformat=\${source:Package} (= \${source:Version})" ${owner}
        OUTPUT_VARIABLE source RESULT_VARIABLE failed ERROR_QUIET)
    endif()
    if(failed)
      message(WARNING "no Debian package owns ${archive}: the package has no Built-Using field")
      return()
    endif()
    list(APPEND sources "${source}")
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(SORT sources)
  list(JOIN sources ", " joined)
  set(${variable} "${joined}" PARENT_SCOPE)
endfunction()
_kelo_built_using(CPACK_KELO_BUILT_USING)
if(CPACK_KELO_BUILT_USING)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/built_using.cmake)
endif()

# --- libkelo-proc-sdk-dev: the client library ---------------------------
# Debian names a library's development package lib<name>-dev; the archives
# are static, so there is no runtime package beside it.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkelo-proc-sdk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
# What the public headers include and the CMake package finds.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libboost1.81-dev, libboost-json1.81-dev, libfmt-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION [=[client library of the Kelo process manager (development files)
kelo_proc_sdk lets a C++20 program of the Kelo product family find the
process manager's Unix-domain socket, connect to it and call its JSON-RPC
methods (service.set, action.set, service.restart, service.status,
service.stop) with typed records, on Boost.Asio coroutines. openrpc, the
JSON-RPC over HTTP transport beneath it, comes with it.
.
The package holds the headers, the static libraries, a CMake package
(find_package(kelo_proc_sdk CONFIG)) and a pkg-config file (kelo_proc_sdk).]=])

include(CPack)
