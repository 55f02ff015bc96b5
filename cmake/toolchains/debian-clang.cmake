# SPDX-License-Identifier: MIT
# A cross build with Debian's clang over the target's cross C library, libgcc,
# C++ headers and binutils (libc6-dev-ARCH-cross, libgcc-12-dev-ARCH-cross,
# libstdc++-12-dev-ARCH-cross, binutils-TRIPLET). A gcc cross compiler would
# do as well, but Debian's conflict with g++-multilib, which the i386 probe
# needs. Each target's file sets CMAKE_SYSTEM_PROCESSOR, PROBE_CROSS_TRIPLET
# and PROBE_DEBIAN_ARCH, then includes this one.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${PROBE_CROSS_TRIPLET})
# The target's binutils strip the packaged binaries; the host's cannot.
set(CMAKE_STRIP /usr/bin/${PROBE_CROSS_TRIPLET}-strip CACHE FILEPATH "The target's strip")

# Libraries and headers from the target's tree alone, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${PROBE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
