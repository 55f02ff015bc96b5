# SPDX-License-Identifier: MIT
# Whether the 32-bit x86 probe is built beside the x86-64 one
# (PROBE_HAVE_I386), and the flags that make a target 32-bit (probe_m32). The
# check links a threaded ptrace program with the variant's own flags, since
# not every sanitizer or static C library has a 32-bit form. Other targets
# have no i386 probe, and nothing is said about it.

set(PROBE_HAVE_I386 OFF)
if(PROBE_LIBC STREQUAL "musl")
  # Debian's i386 musl development package brings a cross toolchain that
  # replaces g++-multilib, which the i386 glibc probe needs.
  if(PROBE_REQUIRE_I386)
    message(FATAL_ERROR "PROBE_REQUIRE_I386 cannot be met with PROBE_LIBC=musl: there is no i386 musl probe")
  endif()
  message(STATUS "Skipping thread-ptrace-probe-i386: no i386 musl probe is built (Debian's i386 musl package would remove g++-multilib)")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  include(CheckCXXSourceCompiles)
  list(JOIN PROBE_SANITIZE_FLAGS " " sanitize_flags)
  set(CMAKE_REQUIRED_FLAGS "-m32 ${sanitize_flags}")
  set(CMAKE_REQUIRED_LINK_OPTIONS -m32 ${PROBE_SANITIZE_FLAGS})
  string(MAKE_C_IDENTIFIER "PROBE_M32_LINKS_${PROBE_STATIC}_${PROBE_SANITIZE}" m32_check)
  if(PROBE_STATIC)
    # The static probe is a static PIE; the static helpers need less.
    string(APPEND CMAKE_REQUIRED_FLAGS " -fPIE")
    list(APPEND CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  endif()
  check_cxx_source_compiles([[
    #include <pthread.h>
    #include <sys/ptrace.h>
    int main() { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 && pthread_self() != 0; }
  ]] ${m32_check})
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  set(PROBE_HAVE_I386 ${${m32_check}})
  if(NOT PROBE_HAVE_I386)
    if(PROBE_REQUIRE_I386)
      message(FATAL_ERROR "PROBE_REQUIRE_I386 is ON but no -m32 program compiles and links here; install Debian's g++-multilib")
    endif()
    message(STATUS "Skipping thread-ptrace-probe-i386: no -m32 toolchain for this variant (install Debian's g++-multilib)")
  endif()
endif()

add_library(probe_m32 INTERFACE)
target_compile_options(probe_m32 INTERFACE -m32)
target_link_options(probe_m32 INTERFACE -m32)
