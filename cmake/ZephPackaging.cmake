# What an installed build holds besides the targets (each target installs
# itself where it is defined): the interface header, a pkg-config file per
# connection library, the CMake package, and the documentation. The Debian packages
# (debian/) split this tree into packages; install it by hand with
#
#   cmake -S . -B build/install -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DBUILD_TESTING=OFF -DZEPH_STORE_FAULTS=OFF
#   cmake --build build/install && cmake --install build/install

install(FILES kx/include/kx/kx.h kx/include/kx/kxpcf.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kx)

# One pkg-config file per library: a program links the bindings or the
# client library, never both, since both export the same verbs.
set(_kx_pc_descriptions
    "kxbind:KX verbs over the server bindings (a queue manager on this machine)"
    "kxclient:KX verbs over a client connection (a queue manager over TCP)")
foreach(entry ${_kx_pc_descriptions})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 KX_PC_NAME)
  list(GET entry 1 KX_PC_DESCRIPTION)
  configure_file(cmake/kx.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${KX_PC_NAME}.pc
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${KX_PC_NAME}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# A CMake package for programs built with CMake: find_package(KX) gives
# the imported targets KX::kxbind and KX::kxclient (each brings the include
# directory with it), KX::headers (the include directory alone) and
# KX_INCLUDE_DIR. The files are relocatable: they find the prefix from
# where they lie.
include(CMakePackageConfigHelpers)
set(_kx_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KX)
install(TARGETS kx_headers EXPORT KXTargets)
install(EXPORT KXTargets NAMESPACE KX:: DESTINATION ${_kx_cmake_dir})
configure_package_config_file(cmake/KXConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/KXConfig.cmake
  INSTALL_DESTINATION ${_kx_cmake_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# The same major version: the verbs' interface only grows within one.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/KXConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/KXConfig.cmake
              ${CMAKE_BINARY_DIR}/cmake/KXConfigVersion.cmake
        DESTINATION ${_kx_cmake_dir})

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md" PATTERN man EXCLUDE)
