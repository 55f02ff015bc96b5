# SPDX-License-Identifier: MIT
# Debian's riscv64: 64-bit RISC-V.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(PROBE_CROSS_TRIPLET riscv64-linux-gnu)
set(PROBE_DEBIAN_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-clang.cmake)
