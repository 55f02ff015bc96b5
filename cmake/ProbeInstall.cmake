# SPDX-License-Identifier: MIT
# What each probe installs, as its own install component: the binary, a
# manual page that names only that binary, and the package's copyright and
# changelog. Packages of the static, musl and sanitized builds carry their own
# names, so that none can be taken for the dynamic one.

include(GNUInstallDirs)
find_program(GZIP_PROGRAM gzip REQUIRED)

set(PROBE_PACKAGE_MAINTAINER "thread-ptrace-probe developers <thread-ptrace-probe@example.org>"
  CACHE STRING "Maintainer of the .deb, in the form: Name <address>")
# The developers package the probe themselves: a native package, whose
# changelog is the project's own.
set(PROBE_PACKAGE_VERSION "${PROJECT_VERSION}")

set(PROBE_PACKAGE_SUFFIX "")
set(probe_linkage "is linked dynamically and needs only the C library at run time")
if(PROBE_LIBC STREQUAL "musl")
  set(PROBE_PACKAGE_SUFFIX "-musl")
  set(probe_linkage "is static, on the musl C library, and needs no other library")
elseif(PROBE_LINK_STATIC)
  set(PROBE_PACKAGE_SUFFIX "-static")
  set(probe_linkage "is a static PIE on the GNU C library and needs no other library")
elseif(PROBE_SANITIZE)
  set(PROBE_PACKAGE_SUFFIX "-sanitized")
  set(probe_linkage "is built with the sanitizers ${PROBE_SANITIZE} and needs their runtimes")
endif()

# Reproducible compression: no name, no time stamp.
function(probe_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_PROGRAM} -9nc ${input} > ${output}
    DEPENDS ${input} VERBATIM)
endfunction()

configure_file(packaging/changelog.in packaging/changelog @ONLY)
probe_gzip(${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
set(probe_docs ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)

# probe_install(TARGET COMPONENT PACKAGE ABI-SENTENCE): the sentence is the
# manual page's note on what the binary runs on.
function(probe_install target component package abi)
  set(PAGE_NAME ${target})
  string(TOUPPER ${target} PAGE_TITLE)
  set(PAGE_BUILD "${abi}.\nIt ${probe_linkage}.")
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/man1/${target}.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/thread-ptrace-probe.1.in ${page} @ONLY)
  probe_gzip(${page} ${page}.gz)
  list(APPEND probe_docs ${page}.gz)
  set(probe_docs ${probe_docs} PARENT_SCOPE)

  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  # What lintian cannot know: a static PIE relocates itself, which lintian
  # takes for a shared library that forgot its dependencies; a static probe
  # is static on purpose, to be copied onto another machine.
  set(override "")
  if(PROBE_LIBC STREQUAL "musl")
    set(override "# Static on purpose: copied onto machines with another C library.\n"
      "${package}: statically-linked-binary [usr/bin/${target}]\n")
  elseif(PROBE_LINK_STATIC)
    set(override "# A static PIE: it relocates itself and needs no library.\n"
      "${package}: shared-library-lacks-prerequisites [usr/bin/${target}]\n")
  endif()
  if(override)
    set(overrides ${CMAKE_CURRENT_BINARY_DIR}/packaging/lintian/${package})
    file(WRITE ${overrides} ${override})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()

set(PROBE_PACKAGE thread-ptrace-probe${PROBE_PACKAGE_SUFFIX})
probe_install(thread-ptrace-probe probe ${PROBE_PACKAGE}
  "is built for the host's ABI (${CMAKE_SYSTEM_PROCESSOR})")
if(PROBE_HAVE_I386)
  # Said on the page and in the package's description alike.
  set(PROBE_I386_RUNS_ON "runs on a 32-bit kernel and on a 64-bit kernel with IA32 emulation")
  set(PROBE_PACKAGE_I386 thread-ptrace-probe${PROBE_PACKAGE_SUFFIX}-i386)
  probe_install(thread-ptrace-probe-i386 probe_i386 ${PROBE_PACKAGE_I386}
    "is built for 32-bit x86 and ${PROBE_I386_RUNS_ON}")
endif()
add_custom_target(probe_docs ALL DEPENDS ${probe_docs})
