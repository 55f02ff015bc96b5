# SPDX-License-Identifier: MIT
# The Rust example, built with Debian's cargo and rustc from Debian's packaged
# crates alone (a directory source, offline), its caches and lock file in the
# build tree. Debian's toolchain is used even where another one comes first
# on PATH. It is built where its test runs (the dynamic glibc build); where the toolchain or the crates
# are missing the example's test says so and is skipped.
find_program(PROBE_CARGO cargo PATHS /usr/bin NO_DEFAULT_PATH)
find_program(PROBE_RUSTC rustc PATHS /usr/bin NO_DEFAULT_PATH)
set(PROBE_CRATES /usr/share/cargo/registry CACHE PATH "The directory of packaged crates that the Rust example builds from")
set(PROBE_RUST_EXAMPLE ${CMAKE_CURRENT_BINARY_DIR}/rust-tracer-example)
# cargo's home in the build tree, so that no user's settings or caches take
# part; Debian's rustc; Debian's crates in place of the registry's.
set(PROBE_CARGO_ENV CARGO_HOME=${CMAKE_BINARY_DIR}/rust/home RUSTC=${PROBE_RUSTC})
set(PROBE_CARGO_ARGS build --offline --release --quiet --config "source.crates-io.replace-with=\"packaged\""
  --config "source.packaged.directory=\"${PROBE_CRATES}\"")
if(CMAKE_CROSSCOMPILING OR PROBE_SANITIZE OR PROBE_LINK_STATIC)
  return()
endif()
if(PROBE_CARGO AND PROBE_RUSTC AND EXISTS ${PROBE_CRATES})
  set(rust_source ${CMAKE_CURRENT_SOURCE_DIR}/rust)
  set(rust_crate ${CMAKE_BINARY_DIR}/rust/crate)
  # cargo writes its lock file beside the manifest: the crate is built from
  # a copy, so that the source tree stays as it is.
  add_custom_command(OUTPUT ${PROBE_RUST_EXAMPLE}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${rust_source}/src ${rust_crate}/src
    COMMAND ${CMAKE_COMMAND} -E copy ${rust_source}/Cargo.toml ${rust_crate}/Cargo.toml
    COMMAND ${CMAKE_COMMAND} -E env ${PROBE_CARGO_ENV} ${PROBE_CARGO} ${PROBE_CARGO_ARGS}
      --manifest-path ${rust_crate}/Cargo.toml --target-dir ${CMAKE_BINARY_DIR}/rust/target
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/rust/target/release/rust-tracer-example ${PROBE_RUST_EXAMPLE}
    DEPENDS ${rust_source}/Cargo.toml ${rust_source}/src/main.rs VERBATIM)
  add_custom_target(rust-tracer-example ALL DEPENDS ${PROBE_RUST_EXAMPLE})
else()
  message(STATUS "Skipping the Rust example: no /usr/bin/cargo, /usr/bin/rustc or ${PROBE_CRATES} "
    "(Debian's cargo, rustc and librust-libc-dev)")
endif()
