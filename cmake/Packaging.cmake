# The Debian package kelo-orv, built by CPack from the install rules:
#   cpack --preset deb        (scripts/package.sh runs the whole way)
# gives kelo-orv_<version>_<arch>.deb with the programs in /usr/bin, their
# manual pages, the bash completion and /usr/share/doc/kelo-orv.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelo-orv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The kelo_orv developers")
set(CPACK_PACKAGE_CONTACT "The kelo_orv developers <developers@kelo-orv.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian ships stripped programs; the symbols belong in a debug package.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on shared libraries are read off the programs by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The synopsis, then the long text, which CPack indents for the control file.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "launcher and backend of the Kelo Orv business data product")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[kelo_orv registers the product's backend and web interface with the
product family's process manager over JSON-RPC on a Unix-domain socket,
starts and stops them, and runs the backend in the foreground.
.
The package also holds kelo_orv_ui, a placeholder web interface, and
kelo_proc_dev, a small process manager for development and tests that
runs the product on one machine.]=])

include(CPack)
