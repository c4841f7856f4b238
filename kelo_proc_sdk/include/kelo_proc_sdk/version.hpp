// The version of the installed client library, for a program that must test
// it at compile time. The same version as the CMake package and the
// pkg-config file: the build refuses to configure when they differ.
#pragma once

#define KELO_PROC_SDK_VERSION_MAJOR 0
#define KELO_PROC_SDK_VERSION_MINOR 5
#define KELO_PROC_SDK_VERSION_PATCH 0
// MAJOR * 10000 + MINOR * 100 + PATCH, for comparisons: 0.5.0 is 500.
#define KELO_PROC_SDK_VERSION                                                \
  (KELO_PROC_SDK_VERSION_MAJOR * 10000 + KELO_PROC_SDK_VERSION_MINOR * 100 + \
   KELO_PROC_SDK_VERSION_PATCH)
#define KELO_PROC_SDK_VERSION_STRING "0.5.0"
