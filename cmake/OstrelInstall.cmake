# Install rules of the library: the shared object with its soname links, the
# public headers under <includedir>/ostrel, the pkg-config module "ostrel" and
# the CMake package "Ostrel" (imported target Ostrel::ostrel). Both describe
# the install relative to where they lie, so a tree moved to another prefix,
# or unpacked from a package into a scratch root, still works.
include(CMakePackageConfigHelpers)

set(OSTREL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ostrel)
set(OSTREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)
set(OSTREL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS ostrel EXPORT OstrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${OSTREL_INSTALL_INCLUDEDIR})
# Every public header, by glob, so that a new one is installed without a
# change here; they include each other by bare name and stay together.
file(GLOB ostrel_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h ${OSTREL_GENERATED_INCLUDEDIR}/*.h)
install(FILES ${ostrel_public_headers} DESTINATION ${OSTREL_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT OstrelTargets NAMESPACE Ostrel:: FILE OstrelTargets.cmake
  DESTINATION ${OSTREL_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OstrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OstrelConfig.cmake
  INSTALL_DESTINATION ${OSTREL_INSTALL_CMAKEDIR}
  PATH_VARS OSTREL_INSTALL_INCLUDEDIR)
# The library's interface is kept within a major version (the soname).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OstrelConfig.cmake ${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
  DESTINATION ${OSTREL_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own directory.
file(RELATIVE_PATH OSTREL_PC_TO_PREFIX /prefix/${OSTREL_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" OSTREL_PC_TO_PREFIX "${OSTREL_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ostrel.pc.in ${PROJECT_BINARY_DIR}/ostrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${OSTREL_INSTALL_PKGCONFIGDIR} COMPONENT development)

# How an application builds against the installed library, and the example.
install(FILES ${PROJECT_SOURCE_DIR}/examples/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME building-against-ostrel.md
  COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  COMPONENT development PATTERN "build*" EXCLUDE)
