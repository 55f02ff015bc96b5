# SPDX-License-Identifier: MIT
# The Go example, built with the go command where it is installed, offline
# and with its caches inside the build tree. Where it is missing the example's
# test says so and is skipped. Its test runs in the dynamic, unsanitized
# build alone (the Go program does not depend on the probes' settings), so
# only that build makes it: each other would compile Go's runtime again for
# nothing, some 13 s of processor time.
find_program(PROBE_GO go)
set(PROBE_GO_ENV GOCACHE=${CMAKE_BINARY_DIR}/go/cache GOPATH=${CMAKE_BINARY_DIR}/go/path GOPROXY=off GOFLAGS=
  GOTOOLCHAIN=local CGO_ENABLED=0)
if(PROBE_GO AND NOT CMAKE_CROSSCOMPILING AND NOT PROBE_SANITIZE AND NOT PROBE_LINK_STATIC)
  set(go_sources ${CMAKE_CURRENT_SOURCE_DIR}/go/go.mod ${CMAKE_CURRENT_SOURCE_DIR}/go/main.go)
  set(PROBE_GO_EXAMPLE ${CMAKE_CURRENT_BINARY_DIR}/go-tracer-example)
  add_custom_command(OUTPUT ${PROBE_GO_EXAMPLE}
    COMMAND ${CMAKE_COMMAND} -E env ${PROBE_GO_ENV} ${PROBE_GO} build -trimpath -o ${PROBE_GO_EXAMPLE} .
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/go DEPENDS ${go_sources} VERBATIM)
  add_custom_target(go-tracer-example ALL DEPENDS ${PROBE_GO_EXAMPLE})
elseif(NOT PROBE_GO)
  message(STATUS "Skipping the Go example: no go command (Debian's golang-go)")
endif()
