#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Formatting and static analysis of the program and its tests; any finding
# fails. Takes a build folder configured with CMAKE_EXPORT_COMPILE_COMMANDS=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/lint.sh BUILD_DIR}

clang-format --dry-run --Werror src/*.cpp src/*.h rules/*.cpp rules/*.h support/*.cpp tests/*.cpp tests/*.h tests/kernels/*.cpp \
    examples/cpp/*.cpp examples/cpp/*.h bench/*.cpp
printf '%s\0' src/*.cpp rules/*.cpp tests/*.cpp tests/kernels/*.cpp examples/cpp/*.cpp bench/*.cpp | xargs -0 -n 1 -P "$(nproc)" clang-tidy --quiet -p "$build" \
    2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2)
cppcheck --enable=all --inline-suppr --error-exitcode=1 --std=c++17 --quiet \
    --suppress=missingIncludeSystem -I src src support
# The rules program, like the probe, uses no C++ library to hand loops to.
cppcheck --enable=all --inline-suppr --error-exitcode=1 --std=c++17 --quiet \
    --suppress=missingIncludeSystem --suppress=useStlAlgorithm -I rules rules
# The example tracer and the bench that measures its hand-over.
cppcheck --enable=all --inline-suppr --error-exitcode=1 --std=c++17 --quiet \
    --suppress=missingIncludeSystem -I examples/cpp examples/cpp bench
# cppcheck follows neither the test macros' uses of functions across files nor
# members read through structured bindings.
cppcheck --enable=all --library=googletest --inline-suppr --error-exitcode=1 --std=c++17 --quiet \
    --suppress=missingIncludeSystem --suppress=unusedFunction --suppress=unusedStructMember \
    -I src -I examples/cpp -I "$build/tests" tests
echo "lint: no findings"
