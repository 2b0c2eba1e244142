# Adding a test is one line.
#
#   zeph_add_gtest(NAME dotted.name SOURCES a.cpp b.cpp LIBS lib... [TIMEOUT s]
#                  [LABELS l...])
#   zeph_add_test(NAME dotted.name COMMAND cmd args... [TIMEOUT s]
#                 [LABELS l...] [ENVIRONMENT VAR=value...])

set(ZEPH_TEST_TIMEOUT 120 CACHE STRING "Default timeout of a test, seconds")

find_package(GTest REQUIRED)

# The regina executable is not built with the sanitizers, so a sanitized
# package library loaded into it needs the sanitizer runtimes preloaded.
# Leak detection stays on: the interpreter's own allocations are given back
# at exit, so a report points at the package or the platform.
set(ZEPH_REXX_TEST_ENVIRONMENT "")
if(ZEPH_SANITIZE)
  set(_preload "")
  foreach(runtime asan ubsan)
    if((runtime STREQUAL "asan" AND ZEPH_SANITIZE MATCHES "address") OR
       (runtime STREQUAL "ubsan" AND ZEPH_SANITIZE MATCHES "undefined"))
      execute_process(COMMAND ${CMAKE_CXX_COMPILER}
                      -print-file-name=lib${runtime}.so
                      OUTPUT_VARIABLE _runtime_path
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND _preload ${_runtime_path})
    endif()
  endforeach()
  string(REPLACE ";" ":" _preload "${_preload}")
  set(ZEPH_REXX_TEST_ENVIRONMENT "LD_PRELOAD=${_preload}")
endif()

# Every test's client remembers the queue managers it logged in to
# (KX_KNOWN_SERVERS) in a file of the test's own in the build tree, never in
# the home of whoever runs the suite: a queue manager made again on a port
# an earlier run used has a new salt, which a remembered one would refuse.
# A test that sets KX_KNOWN_SERVERS itself keeps its own.
set(ZEPH_KNOWN_SERVERS_DIR ${CMAKE_BINARY_DIR}/known_servers)
file(MAKE_DIRECTORY ${ZEPH_KNOWN_SERVERS_DIR})
function(zeph_remember_servers_apart name environment)
  if(NOT environment MATCHES "(^|;)KX_KNOWN_SERVERS=")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
                 "KX_KNOWN_SERVERS=${ZEPH_KNOWN_SERVERS_DIR}/${name}")
  endif()
endfunction()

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
  zeph_remember_servers_apart(${T_NAME} "${T_ENVIRONMENT}")
endfunction()

function(zeph_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${ZEPH_TEST_TIMEOUT})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
                       LABELS "${T_LABELS}" ENVIRONMENT "${T_ENVIRONMENT}")
  zeph_remember_servers_apart(${T_NAME} "${T_ENVIRONMENT}")
endfunction()

# zeph_add_rexx_test(NAME dotted.name SCRIPT file.rexx EXPECTED file.out
#                    [PREFIXES ZEPHCL ZEPHSV] [EXIT n] [INTERPRETER path]
#                    [ENVIRONMENT VAR=value...] [ARGS arg...] [TIMEOUT s]
#                    [LABELS l...] [SEAMS])
# Runs the REXX program with regina once per prefix (test NAME.<prefix>),
# loading the package built for that prefix by name from the build's add-on
# directory, and compares its output with the expected file (see
# tests/rexxcheck/rexx_check.cpp for @P@ and "~" regex lines). SEAMS loads
# the test build of the package, whose failures the environment can inject
# (src/package/seams.h).
function(zeph_add_rexx_test)
  cmake_parse_arguments(T "SEAMS" "NAME;SCRIPT;EXPECTED;EXIT;INTERPRETER;TIMEOUT"
                        "PREFIXES;ENVIRONMENT;ARGS;LABELS" ${ARGN})
  if(NOT T_PREFIXES)
    set(T_PREFIXES ZEPHCL ZEPHSV)
  endif()
  if(NOT T_EXIT)
    set(T_EXIT 0)
  endif()
  if(NOT T_INTERPRETER)
    set(T_INTERPRETER ${REGINA_EXECUTABLE})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${ZEPH_TEST_TIMEOUT})
  endif()
  set(addons ${CMAKE_BINARY_DIR}/addons)
  if(T_SEAMS)
    set(addons ${CMAKE_BINARY_DIR}/addons-seams)
  endif()
  get_filename_component(script ${T_SCRIPT} ABSOLUTE)
  get_filename_component(expected ${T_EXPECTED} ABSOLUTE)
  foreach(prefix ${T_PREFIXES})
    set(env_args)
    foreach(assignment ${ZEPH_REXX_TEST_ENVIRONMENT} ${T_ENVIRONMENT})
      list(APPEND env_args --env ${assignment})
    endforeach()
    add_test(NAME ${T_NAME}.${prefix}
             COMMAND zeph_rexx_check --script ${script} --expected ${expected}
                     --prefix ${prefix} --addons ${addons}
                     --interpreter ${T_INTERPRETER} --exit ${T_EXIT}
                     ${env_args} -- ${T_ARGS})
    set_tests_properties(${T_NAME}.${prefix} PROPERTIES TIMEOUT ${T_TIMEOUT}
                         LABELS "rexx;${T_LABELS}")
  endforeach()
endfunction()

# zeph_add_fuzzer(NAME dotted.name SOURCES fuzz.cpp... LIBS lib... CORPUS dir)
# The sources define LLVMFuzzerTestOneInput. Every build gets a replay test
# NAME.replay that feeds each file of the committed corpus to it once. With
# ZEPH_FUZZ=ON (clang) there is also a libFuzzer binary and a test NAME.fuzz
# (label "fuzz") that fuzzes for ZEPH_FUZZ_SECONDS from the corpus.
set(ZEPH_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz test runs, seconds")
function(zeph_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." "_" base "fuzz_${F_NAME}")
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)

  add_executable(${base}_replay ${F_SOURCES}
                 ${PROJECT_SOURCE_DIR}/tests/fuzzing/replay_main.cpp)
  zeph_target_defaults(${base}_replay)
  target_link_libraries(${base}_replay PRIVATE ${F_LIBS})
  zeph_add_test(NAME ${F_NAME}.replay COMMAND ${base}_replay ${corpus})

  if(ZEPH_FUZZ)
    add_executable(${base} ${F_SOURCES})
    zeph_target_defaults(${base})
    target_compile_options(${base} PRIVATE -fsanitize=fuzzer)
    target_link_options(${base} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${base} PRIVATE ${F_LIBS})
    set_property(GLOBAL APPEND PROPERTY ZEPH_FUZZERS ${base})
    # Fuzz into a scratch copy, so that the run never edits the committed
    # corpus; findings land in the build directory as crash-* files.
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${base}_corpus)
    zeph_add_test(NAME ${F_NAME}.fuzz
      COMMAND ${CMAKE_COMMAND} -E env --
              sh -c "rm -rf '${work}' && cp -r '${corpus}' '${work}' && '$<TARGET_FILE:${base}>' -max_total_time=${ZEPH_FUZZ_SECONDS} -artifact_prefix='${CMAKE_CURRENT_BINARY_DIR}/' '${work}'"
      TIMEOUT 900 LABELS fuzz)
  endif()
endfunction()
