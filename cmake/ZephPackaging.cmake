# The Debian package: both package libraries in Regina's add-on directory, the
# platform's libraries and tools, the documentation and samples under
# /usr/share/doc/zephcl. Build it with a /usr prefix:
#
#   cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DCMAKE_INSTALL_PREFIX=/usr -DZEPH_BENCH=OFF -DZEPH_STORE_FAULTS=OFF
#   cmake --build build/deb && (cd build/deb && cpack -G DEB)

# The platform: everything a user runs or links.
foreach(target kxbind kxclient)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
            COMPONENT package)
  endif()
endforeach()
foreach(target kxqm kxsc)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT package)
  endif()
endforeach()
install(FILES kx/include/kx/kx.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kx
        COMPONENT package)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT package)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT package FILES_MATCHING PATTERN "*.md")

set(CPACK_PACKAGE_NAME zephcl)
set(CPACK_PACKAGE_VENDOR "ZEPHCL developers")
set(CPACK_PACKAGE_CONTACT "ZEPHCL developers <dev@zephcl.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "REXX functions that send KXSC commands to a KX queue manager")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
# Dependencies are derived from the shared libraries the files link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS regina-rexx)
set(CPACK_COMPONENTS_ALL package)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
