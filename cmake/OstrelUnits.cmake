# ostrel_unit(NAME <unit> SOURCES <files...> [LIBS <libs...>])
# Compiles one subsystem's sources once, into the object library
# ostrel_<unit>_objects, and packs them as the static library ostrel_<unit>.
# LIBS may name other units (ostrel_time, ...) as well as outside libraries.
# Tests link the unit libraries directly, so they reach the private helpers
# too; the shared library is made of every unit's objects.
function(ostrel_unit)
  cmake_parse_arguments(U "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(objects ostrel_${U_NAME}_objects)
  set(target ostrel_${U_NAME})
  add_library(${objects} OBJECT ${U_SOURCES})
  target_include_directories(${objects} PUBLIC ${PROJECT_SOURCE_DIR}/include ${OSTREL_GENERATED_INCLUDEDIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${objects} PUBLIC ${U_LIBS} Threads::Threads)
  add_library(${target} STATIC $<TARGET_OBJECTS:${objects}>)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include ${OSTREL_GENERATED_INCLUDEDIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${U_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY OSTREL_UNITS ${objects})
endfunction()
