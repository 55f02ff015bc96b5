# SPDX-License-Identifier: MIT
# One .deb per install component, from one cpack run: the i386 probe in its
# own package, so that the host's probe depends on its own C library alone.
# A build other than the dynamic one provides and replaces the dynamic
# package's name and conflicts with it, as Debian does for alternatives.
# cpack writes into the build tree, wherever it is run from.

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CONTACT "${PROBE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE thread-ptrace-probe)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The dependencies that each package's binary calls for; a static one has none.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A native package is for the host's architecture, as dpkg names it; a cross
# build's is for its target's.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PROBE_DEBIAN_ARCH})
endif()

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "probe whether the main thread may trace a child forked by another thread")
set(probe_about "When a secondary thread has forked a child that asked to be traced, can the
process's main thread issue a ptrace request on that child while the forking
thread is still alive? The probe asks the kernel and answers by its exit
status: 0 yes, 1 no or a failed step, with one diagnostic line per failing
process. On Linux the answer is no: the main thread's request fails with
ESRCH.

Beside it, thread-ptrace-rules asks the follow-up questions on fresh
children: which ptrace requests and waits succeed from the tracer thread,
the main thread and a third thread, for a child that asked to be traced and
one that was seized, and what happens when the tracer thread ends. It prints
one tab-separated line per question with the kernel's answer.")
set(probe_build "")
if(PROBE_PACKAGE_SUFFIX)
  set(probe_build "\nThe binary ${probe_linkage}.")
endif()

# probe_package(COMPONENT PACKAGE DYNAMIC-NAME ABI-SENTENCE)
macro(probe_package component package dynamic abi)
  string(TOUPPER ${component} upper)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${probe_about}\n\n${abi}${probe_build}")
  if(NOT "${package}" STREQUAL "${dynamic}")
    set(CPACK_DEBIAN_${upper}_PACKAGE_PROVIDES ${dynamic})
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONFLICTS ${dynamic})
    set(CPACK_DEBIAN_${upper}_PACKAGE_REPLACES ${dynamic})
  endif()
endmacro()

set(CPACK_COMPONENTS_ALL "")
set(probe_for " the host's ABI")
if(CMAKE_CROSSCOMPILING)
  set(probe_for "\n${PROBE_ABI}")
endif()
probe_package(probe ${PROBE_PACKAGE} thread-ptrace-probe
  "This package holds the probe and the rules program for${probe_for}.")
if(PROBE_HAVE_I386)
  probe_package(probe_i386 ${PROBE_PACKAGE_I386} thread-ptrace-probe-i386
    "This package holds the probe and the rules program for 32-bit x86,\nthread-ptrace-probe-i386 and thread-ptrace-rules-i386, which\n${PROBE_I386_RUNS_ON}.")
endif()
include(CPack)
