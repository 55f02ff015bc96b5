# SPDX-License-Identifier: MIT
# The kernels test boots every Debian architecture's machines, each with that
# architecture's static probe, rules program, init and /bin/true. They come
# from cross builds of this same tree, made as part of this build (each as
# its cross-ARCH preset would make it), so that one configure gives every
# binary the test needs. An architecture whose cross toolchain is missing is
# left out, and configure says so.

include(ExternalProject)

set(PROBE_CROSS_ARCHITECTURES arm64 armhf riscv64 ppc64el s390x CACHE STRING
  "The Debian architectures whose programs the kernels test boots besides the host's")

# Appends to out_var the kernels test's arguments for each cross build.
function(probe_add_cross_builds out_var)
  find_program(PROBE_CLANGXX clang++)
  set(args "")
  foreach(arch IN LISTS PROBE_CROSS_ARCHITECTURES)
    set(toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchains/${arch}.cmake)
    if(NOT EXISTS ${toolchain})
      message(FATAL_ERROR "PROBE_CROSS_ARCHITECTURES: no toolchain file for ${arch} in cmake/toolchains")
    endif()
    # The toolchain file names the triplet; its C library tells whether the
    # cross packages are installed.
    file(STRINGS ${toolchain} triplet_line REGEX "PROBE_CROSS_TRIPLET ")
    string(REGEX REPLACE ".*PROBE_CROSS_TRIPLET ([^)]*)\\).*" "\\1" triplet "${triplet_line}")
    if(NOT PROBE_CLANGXX OR NOT EXISTS /usr/${triplet}/lib/libc.a OR NOT EXISTS /usr/bin/${triplet}-ld)
      message(STATUS "The kernels test boots no ${arch} programs: install Debian's clang, libc6-dev-${arch}-cross, "
        "libgcc-12-dev-${arch}-cross, libstdc++-12-dev-${arch}-cross and binutils-${triplet}")
      continue()
    endif()
    set(dir ${CMAKE_BINARY_DIR}/cross/${arch})
    set(programs ${dir}/thread-ptrace-probe ${dir}/thread-ptrace-rules ${dir}/tests/machine-init ${dir}/tests/machine-true)
    ExternalProject_Add(cross-${arch}
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${dir}
      # The examples and benches cannot run here, and no test of this
      # build uses the target's.
      CMAKE_ARGS --toolchain ${toolchain} -DPROBE_STATIC=ON -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
        -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR} -DPROBE_BUILD_EXAMPLES=OFF
      # Its default build, all of it, shares this build's jobs: a cross
      # build holds little but these four programs.
      BUILD_BYPRODUCTS ${programs}
      # The tree's own sources change under it: the sub-build decides.
      BUILD_ALWAYS ON
      INSTALL_COMMAND ""
      USES_TERMINAL_BUILD OFF)
    list(APPEND args --probe ${arch}=${dir}/thread-ptrace-probe --rules ${arch}=${dir}/thread-ptrace-rules
      --init ${arch}=${dir}/tests/machine-init --true ${arch}=${dir}/tests/machine-true)
  endforeach()
  set(${out_var} ${${out_var}} ${args} PARENT_SCOPE)
endfunction()
