# SPDX-License-Identifier: MIT
# Debian's s390x: 64-bit IBM Z.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(PROBE_CROSS_TRIPLET s390x-linux-gnu)
set(PROBE_DEBIAN_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-clang.cmake)
