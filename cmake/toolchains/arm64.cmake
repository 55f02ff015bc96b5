# SPDX-License-Identifier: MIT
# Debian's arm64: 64-bit Arm.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PROBE_CROSS_TRIPLET aarch64-linux-gnu)
set(PROBE_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-clang.cmake)
