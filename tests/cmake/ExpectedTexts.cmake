# SPDX-License-Identifier: MIT
# The expected texts, kept once in expected_texts.tsv, as each test language
# reads them: expected_texts.h, expected_texts.py and expected_texts.sh in the
# tests' build folder. No text is taken from the probe's sources.

set(texts_source ${CMAKE_CURRENT_SOURCE_DIR}/expected_texts.tsv)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${texts_source})
file(STRINGS ${texts_source} text_lines REGEX "^[a-z_]+\t")
set(texts_h "// Generated from tests/expected_texts.tsv.\n#ifndef EXPECTED_TEXTS_H\n#define EXPECTED_TEXTS_H\nnamespace text {\n")
set(texts_py "# Generated from tests/expected_texts.tsv.\n")
set(texts_sh "# Generated from tests/expected_texts.tsv.\n")
foreach(line IN LISTS text_lines)
  string(REGEX REPLACE "^([a-z_]+)\t(.*)$" "\\1" name "${line}")
  string(REGEX REPLACE "^([a-z_]+)\t(.*)$" "\\2" value "${line}")
  if(value MATCHES "[\"\\\\'\t]")
    message(FATAL_ERROR "expected_texts.tsv: the text of ${name} holds a quote, a backslash or a tab")
  endif()
  string(TOUPPER ${name} upper)
  string(APPEND texts_h "constexpr const char *${name} = \"${value}\";\n")
  string(APPEND texts_py "${upper} = \"${value}\"\n")
  string(APPEND texts_sh "text_${name}='${value}'\n")
endforeach()
string(APPEND texts_h "}  // namespace text\n#endif\n")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/expected_texts.h CONTENT "${texts_h}" @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/expected_texts.py CONTENT "${texts_py}" @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/expected_texts.sh CONTENT "${texts_sh}" @ONLY)
