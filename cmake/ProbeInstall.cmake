# SPDX-License-Identifier: MIT
# What each package installs, as its own install component: the probe and
# the rules program of one ABI, each with a manual page that names only that
# binary, and the package's copyright, changelog and pages. Packages of the static, musl and sanitized builds carry their own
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
  if(PROBE_STATIC_PIE)
    set(probe_linkage "is a static PIE on the GNU C library and needs no other library")
  else()
    set(probe_linkage "is static, on the GNU C library, and needs no other library")
  endif()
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

# Linux's answers, which the rules program compares its own with: the tests'
# one table, made part of the build, and installed beside each rules program.
set(PROBE_RULES_TABLE ${CMAKE_BINARY_DIR}/rules_expected.tsv)
add_custom_command(OUTPUT ${PROBE_RULES_TABLE}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/tests/rules_expected.tsv ${PROBE_RULES_TABLE}
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/rules_expected.tsv VERBATIM)

configure_file(packaging/changelog.in packaging/changelog @ONLY)
probe_gzip(${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
set(probe_docs ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz ${PROBE_RULES_TABLE})

# The pages, laid out as in the source tree so that their links hold, in the
# package's documentation directory, where the manual pages point; the
# table that docs/rules.md links to is a link to the rules program's own.
function(probe_install_pages component package rules)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${docdir} COMPONENT ${component})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${docdir}/docs COMPONENT ${component}
    FILES_MATCHING PATTERN "*.md" PATTERN "*.svg")
  set(link ${CMAKE_CURRENT_BINARY_DIR}/packaging/${package}/rules_expected.tsv)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging/${package})
  file(CREATE_LINK ../../../${rules}/rules_expected.tsv ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${docdir}/tests COMPONENT ${component})
endfunction()

# probe_install(COMPONENT PACKAGE ABI-SENTENCE BINARY...): each binary with
# its own page, made from man/PROGRAM.1.in (the binary's name less its
# -i386); the sentence is the pages' note on what the binaries run on.
function(probe_install component package abi)
  set(override "")
  foreach(target IN LISTS ARGN)
    string(REGEX REPLACE "-i386$" "" program ${target})
    set(PAGE_NAME ${target})
    string(REPLACE "-rules" "-probe" PAGE_PROBE ${target})  # the probe of the same ABI
    string(TOUPPER ${target} PAGE_TITLE)
    set(PAGE_BUILD "${abi}.\nIt ${probe_linkage}.")
    # Each rules program its own, so that both ABIs' packages can be
    # installed; found from the program's own place, wherever the prefix is.
    set(PAGE_TABLE ${CMAKE_INSTALL_DATADIR}/${target}/rules_expected.tsv)
    set(PAGE_DOCS ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
    set(PAGE_ARCH ${PROBE_DEBIAN_ARCH})
    # What one ABI's page alone says: the other's lines are made comments.
    set(PAGE_NATIVE_ONLY "")
    set(PAGE_I386_ONLY ".\\\" ")
    if(target MATCHES "-i386$")
      set(PAGE_ARCH i386)
      set(PAGE_NATIVE_ONLY ".\\\" ")
      set(PAGE_I386_ONLY "")
    endif()
    if(program STREQUAL "thread-ptrace-rules")
      target_compile_definitions(${target} PRIVATE RULES_TABLE="${PAGE_TABLE}" RULES_PAGE="${PAGE_NAME}")
      install(FILES ${PROBE_RULES_TABLE} DESTINATION ${CMAKE_INSTALL_DATADIR}/${target} COMPONENT ${component})
      probe_install_pages(${component} ${package} ${target})
    endif()
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/man1/${target}.1)
    configure_file(${PROJECT_SOURCE_DIR}/man/${program}.1.in ${page} @ONLY)
    probe_gzip(${page} ${page}.gz)
    list(APPEND probe_docs ${page}.gz)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
    # What lintian cannot know: a static PIE relocates itself, which lintian
    # takes for a shared library that forgot its dependencies; a static
    # binary is static on purpose, to be copied onto another machine (lintian
    # expects that of a -static package, not of the musl one).
    if(PROBE_STATIC_PIE)
      string(APPEND override "${package}: shared-library-lacks-prerequisites [usr/bin/${target}]\n")
    elseif(PROBE_LIBC STREQUAL "musl")
      string(APPEND override "${package}: statically-linked-binary [usr/bin/${target}]\n")
    endif()
  endforeach()
  set(probe_docs ${probe_docs} PARENT_SCOPE)
  if(override)
    set(overrides ${CMAKE_CURRENT_BINARY_DIR}/packaging/lintian/${package})
    if(PROBE_STATIC_PIE)
      file(WRITE ${overrides} "# Static PIEs: they relocate themselves and need no library.\n${override}")
    else()
      file(WRITE ${overrides} "# Static on purpose: copied onto machines with another C library.\n${override}")
    endif()
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()

# Each package holds the probe of its ABI and the rules program beside it.
set(PROBE_PACKAGE thread-ptrace-probe${PROBE_PACKAGE_SUFFIX})
# A cross build names its target; a native one is for the host that built it.
if(CMAKE_CROSSCOMPILING)
  set(PROBE_ABI "Debian's ${PROBE_DEBIAN_ARCH} (${CMAKE_SYSTEM_PROCESSOR})")
else()
  set(PROBE_ABI "the host's ABI (${CMAKE_SYSTEM_PROCESSOR})")
endif()
probe_install(probe ${PROBE_PACKAGE} "is built for ${PROBE_ABI}" thread-ptrace-probe thread-ptrace-rules)
if(PROBE_HAVE_I386)
  # Said on the pages and in the package's description alike.
  set(PROBE_I386_RUNS_ON "runs on a 32-bit kernel and on a 64-bit kernel with IA32 emulation")
  set(PROBE_PACKAGE_I386 thread-ptrace-probe${PROBE_PACKAGE_SUFFIX}-i386)
  probe_install(probe_i386 ${PROBE_PACKAGE_I386} "is built for 32-bit x86 and ${PROBE_I386_RUNS_ON}"
    thread-ptrace-probe-i386 thread-ptrace-rules-i386)
endif()
add_custom_target(probe_docs ALL DEPENDS ${probe_docs})
