# Adding a test is one line.
#
#   zeph_add_gtest(NAME dotted.name SOURCES a.cpp b.cpp LIBS lib... [TIMEOUT s]
#                  [LABELS l...])
#   zeph_add_test(NAME dotted.name COMMAND cmd args... [TIMEOUT s]
#                 [LABELS l...] [ENVIRONMENT VAR=value...])

set(ZEPH_TEST_TIMEOUT 120 CACHE STRING "Default timeout of a test, seconds")

find_package(GTest REQUIRED)

function(zeph_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  string(REPLACE "." "_" exe "test_${T_NAME}")
  add_executable(${exe} ${T_SOURCES})
  zeph_target_defaults(${exe})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${ZEPH_TEST_TIMEOUT})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${exe})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
                       LABELS "${T_LABELS}" ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()

function(zeph_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${ZEPH_TEST_TIMEOUT})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
                       LABELS "${T_LABELS}" ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()
