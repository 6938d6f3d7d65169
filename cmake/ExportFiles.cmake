# Writes the product's export files from the protocol header's export list (CULLKIT_EXPORT_LIST):
# the module-definition file of the DLL and the version script of the shared object. The list is
# expanded by the target's own C preprocessor, so the names are the header's, composed as C
# composes them (adjacent string literals joined).
#
#   cullkit_write_export_files(DEF_FILE <path> MAP_FILE <path>)
function(cullkit_write_export_files)
  cmake_parse_arguments(ARG "" "DEF_FILE;MAP_FILE" "" ${ARGN})
  set(lines_source ${CMAKE_SOURCE_DIR}/cmake/export_lines.c)
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} -E -P -x c -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/src ${lines_source}
    OUTPUT_VARIABLE expanded
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot expand the export list: ${errors}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${lines_source} ${CMAKE_SOURCE_DIR}/include/cullkit/cullkit.h
               ${CMAKE_SOURCE_DIR}/src/frame/export_symbols.h)

  # The rows follow the header's declarations and hold no ';' (the CMake list separator): cut the
  # declarations off, then split the rows at their end markers.
  string(FIND "${expanded}" "CK_EXPORT_LINE " first)
  if(first LESS 0)
    message(FATAL_ERROR "the export list expanded to nothing")
  endif()
  string(SUBSTRING "${expanded}" ${first} -1 rows)
  string(REPLACE "CK_EXPORT_END" ";" rows "${rows}")
  list(TRANSFORM rows STRIP)
  list(FILTER rows EXCLUDE REGEX "^$")
  set(def "LIBRARY cullkit.dll\nEXPORTS\n")
  set(map "{\n  global:\n")
  set(count 0)
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^CK_EXPORT_LINE (.*) = ([A-Za-z_][A-Za-z_0-9]*)$")
      message(FATAL_ERROR "unexpected export row: ${row}")
    endif()
    set(literals "${CMAKE_MATCH_1}")
    set(symbol "${CMAKE_MATCH_2}")
    # Adjacent literals joined, as C joins them.
    string(REGEX MATCHALL "\"[^\"]*\"" parts "${literals}")
    set(name "")
    foreach(part IN LISTS parts)
      string(REGEX REPLACE "^\"(.*)\"$" "\\1" part "${part}")
      string(APPEND name "${part}")
    endforeach()
    set(name "\"${name}\"")
    if(NOT name MATCHES "^\"[A-Za-z0-9._]+\"$")
      message(FATAL_ERROR "unexpected export name: ${literals}")
    endif()
    string(APPEND def "    ${name} = ${symbol}\n")
    string(APPEND map "    ${name};\n")
    math(EXPR count "${count} + 1")
  endforeach()
  string(APPEND map "  local: *;\n};\n")
  if(NOT count EQUAL 17)
    message(FATAL_ERROR "the export list gave ${count} exports, the product has 17")
  endif()
  file(CONFIGURE OUTPUT ${ARG_DEF_FILE} CONTENT "${def}" @ONLY)
  file(CONFIGURE OUTPUT ${ARG_MAP_FILE} CONTENT "${map}" @ONLY)
endfunction()
