# The linker version script of the shared library, made from the export
# lists the exports check reads (tests/exports/symbols/*.txt): every name
# listed there is exported with the symbol version OSTREL_0, everything else
# stays local. A name added to a list is thereby exported and versioned.
set(OSTREL_SYMBOL_VERSION OSTREL_0)
file(GLOB ostrel_symbol_lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/exports/symbols/*.txt)
list(SORT ostrel_symbol_lists)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ostrel_symbol_lists})
set(ostrel_globals "")
foreach(symbol_list ${ostrel_symbol_lists})
  file(STRINGS ${symbol_list} lines)
  foreach(line ${lines})
    string(REGEX REPLACE "#.*" "" name "${line}")
    string(STRIP "${name}" name)
    if(name)
      string(APPEND ostrel_globals "    ${name};\n")
    endif()
  endforeach()
endforeach()
set(OSTREL_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/ostrel.map)
file(CONFIGURE OUTPUT ${OSTREL_VERSION_SCRIPT}
  CONTENT "${OSTREL_SYMBOL_VERSION} {\n  global:\n${ostrel_globals}  local:\n    *;\n};\n")
