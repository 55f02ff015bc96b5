# SPDX-License-Identifier: MIT
# How the probes are linked, and the hardening that Debian's build flags give
# a package with hardening=+all, plus stack-clash and control-flow protection.
# Sanitized probes keep only what their runtimes need; a glibc probe is a PIE,
# static ones a static PIE; musl's wrapper has no static PIE, so its probe is
# a plain static binary.

add_library(probe_hardening INTERFACE)
if(PROBE_SANITIZE)
  return()
endif()

target_compile_options(probe_hardening INTERFACE
  -fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat -Werror=format-security
  # Fortified calls need the optimiser; a Debug build would only be warned.
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
target_link_options(probe_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)

if(PROBE_LIBC STREQUAL "musl")
  target_link_libraries(probe_hardening INTERFACE probe_static)
else()
  target_compile_options(probe_hardening INTERFACE -fPIE)
  if(PROBE_LINK_STATIC)
    target_link_options(probe_hardening INTERFACE -static-pie)
  else()
    target_link_options(probe_hardening INTERFACE -pie)
  endif()
endif()
