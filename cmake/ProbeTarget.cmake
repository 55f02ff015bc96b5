# SPDX-License-Identifier: MIT
# The Debian architecture that the programs are built for (PROBE_DEBIAN_ARCH):
# a cross build's toolchain file names it; a native build's is the
# processor's, by the names that uname gives on Debian's ports. The packages
# carry it, and the tests read the answers that depend on it.

if(NOT PROBE_DEBIAN_ARCH)
  set(debian_arches x86_64=amd64 aarch64=arm64 armv7l=armhf armv8l=armhf riscv64=riscv64 ppc64le=ppc64el
    s390x=s390x i686=i386 i386=i386)
  foreach(entry IN LISTS debian_arches)
    string(REPLACE "=" ";" entry ${entry})
    list(GET entry 0 processor)
    if(processor STREQUAL CMAKE_SYSTEM_PROCESSOR)
      list(GET entry 1 PROBE_DEBIAN_ARCH)
    endif()
  endforeach()
endif()
if(NOT PROBE_DEBIAN_ARCH)
  find_program(DPKG_PROGRAM dpkg)
  if(DPKG_PROGRAM)
    execute_process(COMMAND ${DPKG_PROGRAM} --print-architecture OUTPUT_VARIABLE PROBE_DEBIAN_ARCH
      OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(PROBE_DEBIAN_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()
