// The command function: sends one KXSC command to the queue manager's command
// server and stores the response lines in the caller's response stem.

#include "package/exports.h"
#include "package/result.h"

ZEPH_EXTERNAL_FUNCTION(ZEPH_FUNCTION_C) {
  (void)function_name;
  (void)argument_count;
  (void)arguments;
  (void)queue_name;
  zeph::place_result(result, "-99 0 0 " ZEPH_NAME_C " UNKNOWN FAILURE");
  return 0;
}
