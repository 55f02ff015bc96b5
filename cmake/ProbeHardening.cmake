# SPDX-License-Identifier: MIT
# How the probes are linked, and the hardening that Debian's build flags give
# a package with hardening=+all, plus stack-clash and control-flow protection
# where the target has them. Sanitized probes keep only what their runtimes
# need; a glibc probe is a PIE, static ones a static PIE where the target's C
# library has one (PROBE_STATIC_PIE); musl's wrapper has no static PIE, so its
# probe is a plain static binary.

include(CheckCXXSourceCompiles)

add_library(probe_hardening INTERFACE)
set(PROBE_STATIC_PIE OFF)
if(PROBE_SANITIZE)
  return()
endif()

target_compile_options(probe_hardening INTERFACE
  -fstack-protector-strong -Wformat -Werror=format-security
  # Fortified calls need the optimiser; a Debug build would only be warned.
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
target_link_options(probe_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)

# Control-flow protection is each processor's own: CET on x86, pointer
# authentication and branch targets on arm64. Debian's compilers have none
# for armhf, riscv64, ppc64el or s390x, and reject the others' flags there.
# Stack-clash protection depends on the compiler as well as the target.
set(control_flow "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set(control_flow -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(control_flow -mbranch-protection=standard)
endif()
# clang only warns that a flag its target lacks went unused.
foreach(flag IN ITEMS -fstack-clash-protection ${control_flow})
  string(MAKE_C_IDENTIFIER "PROBE_HAS${flag}" has_flag)
  set(CMAKE_REQUIRED_FLAGS ${flag})
  check_cxx_source_compiles("int main() { return 0; }" ${has_flag}
    FAIL_REGEX "unused during compilation|not supported|unrecognized|unknown")
  if(${has_flag})
    target_compile_options(probe_hardening INTERFACE ${flag})
  else()
    message(STATUS "Building without ${flag}: the compiler has none for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)

if(PROBE_LIBC STREQUAL "musl")
  target_link_libraries(probe_hardening INTERFACE probe_static)
elseif(PROBE_LINK_STATIC)
  # A static PIE needs the C library's self-relocating start file (rcrt1.o),
  # which Debian's glibc has for some targets only.
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_cxx_source_compiles("int main() { return 0; }" PROBE_LINKS_STATIC_PIE)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(PROBE_LINKS_STATIC_PIE)
    set(PROBE_STATIC_PIE ON)
    target_compile_options(probe_hardening INTERFACE -fPIE)
    target_link_options(probe_hardening INTERFACE -static-pie)
  else()
    message(STATUS "Linking the probes static, not static PIE: the C library for ${CMAKE_SYSTEM_PROCESSOR} has no static PIE")
    target_link_libraries(probe_hardening INTERFACE probe_static)
  endif()
else()
  target_compile_options(probe_hardening INTERFACE -fPIE)
  target_link_options(probe_hardening INTERFACE -pie)
endif()
