# Checks that LIBRARY's dynamic symbol table defines exactly the package's
# three functions for PREFIX, and nothing else.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected ${PREFIX}C ${PREFIX}INIT ${PREFIX}TERM)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports of ${LIBRARY}: ${names}; expected ${expected}")
endif()
