# SPDX-License-Identifier: MIT
# The C library under the probes and the test helpers that must speak as they
# do (probe_libc), and whether they link statically (probe_static). The
# harness and its libraries always stay on the host's C library.

if(NOT PROBE_LIBC MATCHES "^(glibc|musl)$")
  message(FATAL_ERROR "PROBE_LIBC is '${PROBE_LIBC}'; it takes glibc or musl")
endif()
# A musl probe is always static: nothing else about it would be portable.
set(PROBE_LINK_STATIC ${PROBE_STATIC})
if(PROBE_LIBC STREQUAL "musl")
  set(PROBE_LINK_STATIC ON)
endif()
if(PROBE_LINK_STATIC AND PROBE_SANITIZE)
  message(FATAL_ERROR "A static or musl probe and PROBE_SANITIZE cannot be combined: the sanitizer runtimes are shared glibc libraries")
endif()

# Debian's musl-gcc is a wrapper that runs the C compiler with the caller's
# arguments followed by its own; those own arguments are what put musl under
# the compiler, so they are read from the installed wrapper and handed to this
# same C++ compiler. libstdc++'s headers are kept out: they are configured for
# glibc, and the probe needs none of them.
add_library(probe_libc INTERFACE)
if(PROBE_LIBC STREQUAL "musl")
  find_program(PROBE_MUSL_GCC musl-gcc)
  if(PROBE_MUSL_GCC)
    file(STRINGS ${PROBE_MUSL_GCC} musl_exec REGEX "^exec .*\"\\$@\" ")
    string(REGEX REPLACE "^exec .*\"\\$@\" +" "" musl_arguments "${musl_exec}")
  endif()
  if(NOT musl_arguments)
    message(FATAL_ERROR "PROBE_LIBC=musl needs Debian's musl-gcc wrapper and the arguments it adds: install musl-tools")
  endif()
  target_compile_options(probe_libc INTERFACE "SHELL:${musl_arguments}" -nostdinc++)
  target_link_options(probe_libc INTERFACE "SHELL:${musl_arguments}")
endif()

add_library(probe_static INTERFACE)
if(PROBE_LINK_STATIC)
  target_link_options(probe_static INTERFACE -static)
endif()
