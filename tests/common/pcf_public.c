/* The public layout header as a C program sees it: compiled as C11 (see
 * CMakeLists.txt), this builds the header of the escape request with the
 * header's own constants and helpers, for the C++ test to compare with the
 * platform's builder. */
#include <kx/kxpcf.h>

void kx_c_escape_header(unsigned char out[KXPCF_HEADER_LENGTH]) {
  kxpcf_write_int32(out + KXPCF_HEADER_TYPE_AT, KXPCF_TYPE_COMMAND);
  kxpcf_write_int32(out + KXPCF_HEADER_LENGTH_AT, KXPCF_HEADER_LENGTH);
  kxpcf_write_int32(out + KXPCF_HEADER_VERSION_AT, KXPCF_HEADER_VERSION);
  kxpcf_write_int32(out + KXPCF_HEADER_COMMAND_AT, KXPCF_COMMAND_ESCAPE);
  kxpcf_write_int32(out + KXPCF_HEADER_SEQUENCE_AT, 1);
  kxpcf_write_int32(out + KXPCF_HEADER_CONTROL_AT, KXPCF_CONTROL_LAST);
  kxpcf_write_int32(out + KXPCF_HEADER_COMPLETION_AT, 0);
  kxpcf_write_int32(out + KXPCF_HEADER_REASON_AT, 0);
  kxpcf_write_int32(out + KXPCF_HEADER_PARM_COUNT_AT, 2);
}
