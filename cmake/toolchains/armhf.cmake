# SPDX-License-Identifier: MIT
# Debian's armhf: 32-bit Arm, ARMv7 with hardware floating point.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(PROBE_CROSS_TRIPLET arm-linux-gnueabihf)
set(PROBE_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-clang.cmake)
