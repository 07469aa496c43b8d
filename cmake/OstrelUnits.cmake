# ostrel_unit(NAME <unit> SOURCES <files...> [LIBS <libs...>])
# Makes the static library ostrel_<unit> from one subsystem's sources and
# records it for the shared library. Tests link the unit libraries directly,
# so they can reach the private helpers too.
function(ostrel_unit)
  cmake_parse_arguments(U "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(target ostrel_${U_NAME})
  add_library(${target} STATIC ${U_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${U_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY OSTREL_UNITS ${target})
endfunction()
