# Manual pages, written in scdoc and built with the project.
#
#   zeph_add_man_page(docs/man/NAME.SECTION.scd)
#
# builds NAME.SECTION into <build>/man (target `man`, part of the default
# build) and installs it into ${CMAKE_INSTALL_MANDIR}/manSECTION, where the
# Debian packages pick it up. Every page built is also listed in the global
# property ZEPH_MAN_PAGES (full paths of the built pages), for tests that
# read them.

find_program(SCDOC_EXECUTABLE scdoc)
if(NOT SCDOC_EXECUTABLE)
  message(FATAL_ERROR "scdoc not found: the manual pages need it (Debian "
          "package scdoc, scripts/install-deps); -DZEPH_MAN=OFF builds without them")
endif()
add_custom_target(man ALL)

function(zeph_add_man_page source)
  get_filename_component(source "${source}" ABSOLUTE)
  get_filename_component(page "${source}" NAME)
  string(REGEX REPLACE "\\.scd$" "" page "${page}")
  if(NOT page MATCHES "\\.([1-9])$")
    message(FATAL_ERROR "${source}: name it NAME.SECTION.scd (e.g. kxqm.1.scd)")
  endif()
  set(section ${CMAKE_MATCH_1})
  set(output ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${SCDOC_EXECUTABLE} < ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Manual page ${page}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "man_${page}" target)
  add_custom_target(${target} DEPENDS ${output})
  add_dependencies(man ${target})
  set_property(GLOBAL APPEND PROPERTY ZEPH_MAN_PAGES ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
