# SPDX-License-Identifier: MIT
# The language level, the build type, and the flag sets that targets take by
# linking to them: warnings for everything, a bare C runtime for whatever runs
# inside a probe's process, and the sanitizers chosen for the probes.

# The language level of every target, the checks' test programs included.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# An unset build type would mean -O0 and no _FORTIFY_SOURCE: the shipped
# binaries are optimised, with debugging information kept for the package's
# strip step to remove.
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "The build type" FORCE)
endif()

add_library(probe_warnings INTERFACE)
target_compile_options(probe_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)

# Nothing in a probe's process throws or asks for type information, and
# --as-needed then drops the C++ runtime, libm and libgcc_s that the compiler
# driver adds, so the C library alone is needed.
add_library(probe_runtime INTERFACE)
target_link_libraries(probe_runtime INTERFACE probe_warnings)
target_compile_options(probe_runtime INTERFACE -fno-exceptions -fno-rtti)
target_link_options(probe_runtime INTERFACE LINKER:--as-needed)

# A sanitizer reports and stops at the first fault instead of carrying on.
set(PROBE_SANITIZE_FLAGS "")
if(PROBE_SANITIZE)
  set(PROBE_SANITIZE_FLAGS -fsanitize=${PROBE_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()
add_library(probe_flags INTERFACE)
target_link_libraries(probe_flags INTERFACE probe_runtime)
target_compile_options(probe_flags INTERFACE ${PROBE_SANITIZE_FLAGS})
target_link_options(probe_flags INTERFACE ${PROBE_SANITIZE_FLAGS})
