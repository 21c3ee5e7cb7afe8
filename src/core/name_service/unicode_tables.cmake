# Writes the Unicode tables that name and profile texts are normalised with:
#   - the simple lower-case mapping (UnicodeData.txt field 13, one code point to one), and
#   - the White_Space property (PropList.txt).
# Usage: cmake -DUNICODE_DATA=<UnicodeData.txt> -DPROP_LIST=<PropList.txt> -DOUT=<file.inc>
#        -P unicode_tables.cmake
# Every node must normalise alike, so the data is the pinned Debian package, not the C
# library's locale tables.
foreach(var UNICODE_DATA PROP_LIST OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "unicode_tables.cmake: ${var} is not set")
  endif()
endforeach()

# Only the lines with a simple lower-case mapping (field 13 of 15). CMake's regular
# expressions have no counted repetition, hence the spelled-out fields.
set(skip12 "[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;")
file(STRINGS "${UNICODE_DATA}" lower_lines REGEX "^[0-9A-F]+;${skip12}[0-9A-F]+;")
set(lower_entries "")
set(lower_count 0)
foreach(line IN LISTS lower_lines)
  if(NOT line MATCHES "^([0-9A-F]+);${skip12}([0-9A-F]+);")
    message(FATAL_ERROR "unicode_tables.cmake: unexpected line in ${UNICODE_DATA}: ${line}")
  endif()
  string(APPEND lower_entries "    {0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
  math(EXPR lower_count "${lower_count} + 1")
endforeach()

file(STRINGS "${PROP_LIST}" space_lines REGEX "^[0-9A-F.]+ *; White_Space ")
set(space_entries "")
foreach(line IN LISTS space_lines)
  if(line MATCHES "^([0-9A-F]+)\\.\\.([0-9A-F]+) ")
    set(first "${CMAKE_MATCH_1}")
    set(last "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^([0-9A-F]+) ")
    set(first "${CMAKE_MATCH_1}")
    set(last "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "unicode_tables.cmake: unexpected line in ${PROP_LIST}: ${line}")
  endif()
  string(APPEND space_entries "    {0x${first}, 0x${last}},\n")
endforeach()

# A truncated or foreign file must not silently give a table that lower-cases nothing.
if(lower_count LESS 1000 OR space_entries STREQUAL "")
  message(FATAL_ERROR "unicode_tables.cmake: ${UNICODE_DATA} or ${PROP_LIST} holds too few "
                      "entries (${lower_count} lower-case mappings)")
endif()

set(text "// Generated at build time from ${UNICODE_DATA} and ${PROP_LIST}; do not edit.
// Sorted by code point.
constexpr CodePointPair kSimpleLower[] = {
${lower_entries}};
constexpr CodePointPair kWhiteSpace[] = {
${space_entries}};
")
# Rewrite only on change, so an unchanged table recompiles nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
