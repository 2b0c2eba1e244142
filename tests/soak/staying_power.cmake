# Shared by tests/soak and tests/fault.
#
# ZEPH_REXX_PRELOAD: the sanitizer runtimes that a sanitized package library
# needs preloaded into regina (and into nothing else the scripts run).
# ZEPH_STAYING_POWER: true when the whole chain is built: the queue manager
# and its tools, both connection libraries, both package builds.
set(ZEPH_REXX_PRELOAD "")
foreach(assignment ${ZEPH_REXX_TEST_ENVIRONMENT})
  if(assignment MATCHES "^LD_PRELOAD=(.*)$")
    set(ZEPH_REXX_PRELOAD "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(ZEPH_STAYING_POWER OFF)
if(TARGET kxqm AND TARGET kxsc AND TARGET kxbind AND TARGET kxclient)
  set(ZEPH_STAYING_POWER ON)
endif()
