# Where the installed client library goes, and the rules that install it:
# the programs form the package kelo-orv (component "programs"), the two
# libraries with their headers, CMake package and pkg-config file the
# development package (component "dev"; see cmake/Packaging.cmake).

# Every install rule that names no component belongs to the programs.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME programs)

# GNUInstallDirs picks Debian's multiarch folder (lib/x86_64-linux-gnu) only
# when the prefix is /usr at configure time, but the release tree is
# configured with the default prefix and CPack installs it under /usr: the
# libraries, their CMake package and their .pc file go to the multiarch
# folder unless a libdir was given, which is where Debian's compilers,
# pkg-config and find_package look, under /usr and /usr/local alike.
set(KELO_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND CMAKE_LIBRARY_ARCHITECTURE)
  set(KELO_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(KELO_INSTALL_CMAKEDIR ${KELO_INSTALL_LIBDIR}/cmake/kelo_proc_sdk)

# kelo_install_library(<target> [NO_HEADERS]): installs the static library
# and every header under its include/ folder (by folder, so that a new header
# is shipped without a rule of its own), and exports it as <target>::<target>
# in <target>Targets.cmake beside kelo_proc_sdkConfig.cmake. The archive is
# position-independent, so that it links into Debian's default PIE programs
# and into a user's shared library alike. NO_HEADERS installs the archive
# alone, for a library that the others link but no installed header names.
function(kelo_install_library target)
  cmake_parse_arguments(ARG "NO_HEADERS" "" "" ${ARGN})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  install(TARGETS ${target} EXPORT ${target}_targets
    ARCHIVE DESTINATION ${KELO_INSTALL_LIBDIR} COMPONENT dev)
  if(NOT ARG_NO_HEADERS)
    target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
      FILES_MATCHING PATTERN "*.hpp")
  endif()
  install(EXPORT ${target}_targets NAMESPACE ${target}:: FILE ${target}Targets.cmake
    DESTINATION ${KELO_INSTALL_CMAKEDIR} COMPONENT dev)
  # Once every rule of the project has linked what it links.
  # (A deferred call reads its arguments when it runs: the name goes in as text.)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL kelo_clean_link_interface [[${target}]])")
endfunction()

# kelo_clean_link_interface(<target>): a static library's private link to a
# build-only target ($<BUILD_INTERFACE:kelo_options>) enters its link
# interface as $<LINK_ONLY:$<BUILD_INTERFACE:…>>, which the export writes as
# an empty $<LINK_ONLY:>. Turned inside out, the entry is build-only as a
# whole and the export leaves it out, so that a consumer's imported targets
# carry only what they link.
function(kelo_clean_link_interface target)
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    return()
  endif()
  set(cleaned)
  foreach(link IN LISTS links)
    if(link MATCHES "^\\$<LINK_ONLY:\\$<BUILD_INTERFACE:(.*)>>$")
      set(link "$<BUILD_INTERFACE:$<LINK_ONLY:${CMAKE_MATCH_1}>>")
    endif()
    list(APPEND cleaned "${link}")
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${cleaned}")
endfunction()

# kelo_install_client_package(): the CMake package kelo_proc_sdk (config and
# version file) and the pkg-config file kelo_proc_sdk.pc, once both libraries
# are defined.
function(kelo_install_client_package)
  include(CMakePackageConfigHelpers)
  set(config_dir ${CMAKE_CURRENT_BINARY_DIR}/package)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelo_proc_sdkConfig.cmake.in
    ${config_dir}/kelo_proc_sdkConfig.cmake
    INSTALL_DESTINATION ${KELO_INSTALL_CMAKEDIR}
    NO_SET_AND_CHECK_MACRO)
  # Within one major version the calls keep their meaning; a new major may
  # change them.
  write_basic_package_version_file(${config_dir}/kelo_proc_sdkConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES
    ${config_dir}/kelo_proc_sdkConfig.cmake
    ${config_dir}/kelo_proc_sdkConfigVersion.cmake
    DESTINATION ${KELO_INSTALL_CMAKEDIR} COMPONENT dev)

  # pkg-config wants absolute folders, and the prefix is only known when the
  # files are installed (CPack installs under /usr, a user maybe elsewhere):
  # the .pc file is written then.
  set(pc_file ${config_dir}/kelo_proc_sdk.pc)
  install(CODE "
    set(KELO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(KELO_INSTALL_LIBDIR \"${KELO_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/kelo_proc_sdk.pc.in\" \"${pc_file}\" @ONLY)"
    COMPONENT dev)
  install(FILES ${pc_file} DESTINATION ${KELO_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
