# Regina REXX: the SAA API header, the interpreter library, the executable
# that loads external function libraries, and the directory it loads them
# from.

find_path(REGINA_INCLUDE_DIR rexxsaa.h REQUIRED)
find_library(REGINA_LIBRARY NAMES regina REQUIRED)
find_program(REGINA_EXECUTABLE regina REQUIRED)

# Regina looks for lib<NAME>.so in its own library directory; find it from
# the add-on library that Debian's regina-rexx ships there.
file(GLOB _regina_addon_candidates
     /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/regina-rexx/*/libregutil.so
     /usr/lib/regina-rexx/*/libregutil.so
     /usr/local/lib/regina-rexx/*/libregutil.so)
set(_regina_addon_default "${CMAKE_INSTALL_FULL_LIBDIR}")
if(_regina_addon_candidates)
  list(GET _regina_addon_candidates 0 _first)
  get_filename_component(_regina_addon_default "${_first}" DIRECTORY)
endif()
set(ZEPH_REGINA_ADDON_DIR "${_regina_addon_default}" CACHE PATH
    "Directory from which regina loads external function libraries")

add_library(regina::regina UNKNOWN IMPORTED)
set_target_properties(regina::regina PROPERTIES
  IMPORTED_LOCATION "${REGINA_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${REGINA_INCLUDE_DIR}")
message(STATUS "Regina: ${REGINA_EXECUTABLE}, add-ons in ${ZEPH_REGINA_ADDON_DIR}")
