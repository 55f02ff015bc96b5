# SPDX-License-Identifier: MIT
# Debian's ppc64el: 64-bit little-endian POWER.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(PROBE_CROSS_TRIPLET powerpc64le-linux-gnu)
set(PROBE_DEBIAN_ARCH ppc64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-clang.cmake)
