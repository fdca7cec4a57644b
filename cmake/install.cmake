# What `cmake --install` puts under the prefix, in four components (`cmake --install BUILD
# --component NAME` installs one):
#   library   the static archives of the library (plane, linalg, pyramid, denoise), its public
#             headers, the CMake package (find_package(pyrclean) gives pyrclean::pyrclean) and
#             pyrclean.pc; a consumer needs FFTW and OpenMP only;
#   io        image I/O: its archive, its headers, the package's component `io` (pyrclean::io)
#             and pyrclean-io.pc (OpenImageIO, libpng, libjpeg, zlib);
#   programs  pyrclean and pyrdenoise with their man pages;
#   python    the Python package.
# Every path is relative to the prefix, so `cmake --install build --prefix DIR` relocates all of it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The public headers, installed under include/pyrclean and included as "denoise/denoise.h" and so
# on: what a caller includes, each with the project headers it includes itself (the install test
# compiles every installed header on its own). Every other header of the layers is internal.
set(PYRCLEAN_PUBLIC_HEADERS denoise/denoise.h denoise/parameters.h)
set(PYRCLEAN_IO_HEADERS io/image_file.h io/io_error.h io/io_png.h io/output_file.h)
set(PYRCLEAN_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/pyrclean)
function(pyrclean_install_headers component)
  foreach(header ${ARGN})
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${header} DESTINATION ${PYRCLEAN_INCLUDE_DIR}/${folder} COMPONENT ${component})
  endforeach()
endfunction()

if(TARGET pyrdenoise)
  install(TARGETS pyrclean pyrdenoise RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT programs)
endif()
if(PYRCLEAN_MAN_PAGES)
  install(FILES ${PYRCLEAN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
endif()

# The library: the static archive of each layer, in layer order, behind one interface target
# exported as pyrclean::pyrclean (the same name inside a project that adds this one as a
# subdirectory, as pyrclean::io is).
set(PYRCLEAN_LIBRARIES pyrclean_denoise pyrclean_pyramid pyrclean_linalg pyrclean_plane)
add_library(pyrclean_library INTERFACE)
target_link_libraries(pyrclean_library INTERFACE pyrclean_denoise)
target_include_directories(pyrclean_library INTERFACE $<INSTALL_INTERFACE:${PYRCLEAN_INCLUDE_DIR}>)
set_target_properties(pyrclean_library PROPERTIES EXPORT_NAME pyrclean)
add_library(pyrclean::pyrclean ALIAS pyrclean_library)
install(TARGETS ${PYRCLEAN_LIBRARIES} pyrclean_library EXPORT pyrcleanTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
pyrclean_install_headers(library ${PYRCLEAN_PUBLIC_HEADERS})

set(PYRCLEAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pyrclean)
install(EXPORT pyrcleanTargets NAMESPACE pyrclean:: DESTINATION ${PYRCLEAN_CMAKE_DIR}
        COMPONENT library)
configure_package_config_file(cmake/pyrcleanConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pyrcleanConfig.cmake INSTALL_DESTINATION ${PYRCLEAN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pyrcleanConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pyrcleanConfig.cmake
              ${PROJECT_BINARY_DIR}/pyrcleanConfigVersion.cmake
        DESTINATION ${PYRCLEAN_CMAKE_DIR} COMPONENT library)

# pkg-config: the prefix is found from the .pc file's own place, so the file holds no absolute path.
set(PYRCLEAN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH PYRCLEAN_PC_TO_PREFIX /${PYRCLEAN_PC_DIR} /)
string(REGEX REPLACE "/$" "" PYRCLEAN_PC_TO_PREFIX "${PYRCLEAN_PC_TO_PREFIX}")
list(TRANSFORM PYRCLEAN_LIBRARIES PREPEND -l OUTPUT_VARIABLE PYRCLEAN_PC_LIBS)
list(JOIN PYRCLEAN_PC_LIBS " " PYRCLEAN_PC_LIBS)
configure_file(cmake/pyrclean.pc.in ${PROJECT_BINARY_DIR}/pyrclean.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pyrclean.pc DESTINATION ${PYRCLEAN_PC_DIR} COMPONENT library)

# Image I/O: pyrclean::io in the package when the component is asked for, on the library's plane
# layer.
if(TARGET pyrclean_io)
  target_include_directories(pyrclean_io INTERFACE $<INSTALL_INTERFACE:${PYRCLEAN_INCLUDE_DIR}>)
  set_target_properties(pyrclean_io PROPERTIES EXPORT_NAME io)
  add_library(pyrclean::io ALIAS pyrclean_io)
  install(TARGETS pyrclean_io EXPORT pyrcleanIoTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT io)
  install(EXPORT pyrcleanIoTargets NAMESPACE pyrclean:: DESTINATION ${PYRCLEAN_CMAKE_DIR}
          COMPONENT io)
  pyrclean_install_headers(io ${PYRCLEAN_IO_HEADERS})
  configure_file(cmake/pyrclean-io.pc.in ${PROJECT_BINARY_DIR}/pyrclean-io.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pyrclean-io.pc DESTINATION ${PYRCLEAN_PC_DIR} COMPONENT io)
endif()

if(TARGET pyrclean_python)
  install(TARGETS pyrclean_python LIBRARY DESTINATION ${PYRCLEAN_PYTHON_INSTALL_DIR}/pyrclean
          COMPONENT python)
  install(FILES ${PYRCLEAN_PYTHON_FILES} DESTINATION ${PYRCLEAN_PYTHON_INSTALL_DIR}/pyrclean
          COMPONENT python)
endif()
