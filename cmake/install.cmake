# What `cmake --install` puts under the prefix: the two programs, their man pages, the library with
# its public headers, a CMake package (find_package(pyrclean) gives pyrclean::pyrclean), a
# pkg-config file (pyrclean.pc) and the Python package. Every path is relative to the prefix, so
# `cmake --install build --prefix DIR` relocates all of it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS pyrclean pyrdenoise RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(PYRCLEAN_MAN_PAGES)
  install(FILES ${PYRCLEAN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The library: the static archive of each layer, in layer order, and under include/pyrclean the
# headers of the layer folders, included as "denoise/denoise_image.h" and so on.
set(PYRCLEAN_HEADER_DIRS io plane linalg pyramid denoise)
list(TRANSFORM PYRCLEAN_HEADER_DIRS PREPEND pyrclean_ OUTPUT_VARIABLE PYRCLEAN_LIBRARIES)
set(PYRCLEAN_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/pyrclean)

add_library(pyrclean_library INTERFACE)
target_link_libraries(pyrclean_library INTERFACE ${PYRCLEAN_LIBRARIES})
target_include_directories(pyrclean_library INTERFACE $<INSTALL_INTERFACE:${PYRCLEAN_INCLUDE_DIR}>)
set_target_properties(pyrclean_library PROPERTIES EXPORT_NAME pyrclean)
install(TARGETS ${PYRCLEAN_LIBRARIES} pyrclean_library EXPORT pyrcleanTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(dir ${PYRCLEAN_HEADER_DIRS})
  install(DIRECTORY ${dir}/ DESTINATION ${PYRCLEAN_INCLUDE_DIR}/${dir} FILES_MATCHING PATTERN "*.h")
endforeach()

set(PYRCLEAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pyrclean)
install(EXPORT pyrcleanTargets NAMESPACE pyrclean:: DESTINATION ${PYRCLEAN_CMAKE_DIR})
configure_package_config_file(cmake/pyrcleanConfig.cmake.in
  ${CMAKE_BINARY_DIR}/pyrcleanConfig.cmake INSTALL_DESTINATION ${PYRCLEAN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/pyrcleanConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/pyrcleanConfig.cmake ${CMAKE_BINARY_DIR}/pyrcleanConfigVersion.cmake
        DESTINATION ${PYRCLEAN_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so the file holds no absolute path.
set(PYRCLEAN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH PYRCLEAN_PC_TO_PREFIX /${PYRCLEAN_PC_DIR} /)
string(REGEX REPLACE "/$" "" PYRCLEAN_PC_TO_PREFIX "${PYRCLEAN_PC_TO_PREFIX}")
set(PYRCLEAN_PC_LIBS "")
foreach(library ${PYRCLEAN_LIBRARIES})
  string(PREPEND PYRCLEAN_PC_LIBS "-l${library} ")
endforeach()
configure_file(cmake/pyrclean.pc.in ${CMAKE_BINARY_DIR}/pyrclean.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pyrclean.pc DESTINATION ${PYRCLEAN_PC_DIR})

if(TARGET pyrclean_python)
  install(TARGETS pyrclean_python LIBRARY DESTINATION ${PYRCLEAN_PYTHON_INSTALL_DIR}/pyrclean)
  install(FILES ${PYRCLEAN_PYTHON_FILES} DESTINATION ${PYRCLEAN_PYTHON_INSTALL_DIR}/pyrclean)
endif()
