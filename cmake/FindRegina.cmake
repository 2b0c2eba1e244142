# Regina REXX: the SAA API header, the interpreter library, the directory it
# loads external function libraries from, and (for the tests) the
# executable that loads them.

find_path(REGINA_INCLUDE_DIR rexxsaa.h REQUIRED)
find_library(REGINA_LIBRARY NAMES regina REQUIRED)
if(BUILD_TESTING)
  find_program(REGINA_EXECUTABLE regina REQUIRED)
else()
  find_program(REGINA_EXECUTABLE regina)
endif()
find_program(REGINA_CONFIG_EXECUTABLE regina-config)

# Regina looks for lib<NAME>.so in its add-on directory, <libdir>/regina-rexx/
# <version>, both as the installed Regina reports them (regina-config). The
# directory counts only when Regina's own add-on (libregutil.so) is there;
# otherwise the directory of the interpreter library found above is tried.
function(_zeph_regina_addon_dir out)
  set(candidates "")
  if(REGINA_CONFIG_EXECUTABLE)
    execute_process(COMMAND ${REGINA_CONFIG_EXECUTABLE} --version
                    OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${REGINA_CONFIG_EXECUTABLE} --libs
                    OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX MATCH "-L([^ ]+)" _ "${libs}")
    if(CMAKE_MATCH_1 AND version)
      list(APPEND candidates "${CMAKE_MATCH_1}/regina-rexx/${version}")
    endif()
  endif()
  get_filename_component(libdir "${REGINA_LIBRARY}" REALPATH)
  get_filename_component(libdir "${libdir}" DIRECTORY)
  file(GLOB globbed LIST_DIRECTORIES true "${libdir}/regina-rexx/*")
  list(APPEND candidates ${globbed})
  foreach(dir ${candidates})
    if(EXISTS "${dir}/libregutil.so")
      set(${out} "${dir}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

if(NOT ZEPH_REGINA_ADDON_DIR)
  _zeph_regina_addon_dir(_zeph_found_addon_dir)
  if(NOT _zeph_found_addon_dir)
    message(FATAL_ERROR "Regina's add-on directory not found (no libregutil.so "
            "beside the one regina-config names); set ZEPH_REGINA_ADDON_DIR")
  endif()
  set(ZEPH_REGINA_ADDON_DIR "${_zeph_found_addon_dir}" CACHE PATH
      "Directory from which regina loads external function libraries")
endif()

add_library(regina::regina UNKNOWN IMPORTED)
set_target_properties(regina::regina PROPERTIES
  IMPORTED_LOCATION "${REGINA_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${REGINA_INCLUDE_DIR}")
message(STATUS "Regina: ${REGINA_LIBRARY}, add-ons in ${ZEPH_REGINA_ADDON_DIR}")
