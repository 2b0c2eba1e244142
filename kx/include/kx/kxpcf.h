/*
 * kxpcf.h - the layout of command messages (format KX_FORMAT_ADMIN,
 * encoding 546), for programs that build a request to a queue manager's
 * command server or read its replies.
 *
 * A message is a 36-byte header followed by parameter structures. Every
 * number is a 32-bit integer, least significant byte first; the helpers at
 * the end read and write one byte by byte, so that neither alignment nor
 * the host's byte order matters. A structure starts with its type and its
 * length in bytes (the length includes those two fields and any padding):
 *
 *   integer (3)       type, length 16, parameter, value
 *   string (4)        type, length, parameter, CCSID, string length, text
 *                     (the text padded to a multiple of 4)
 *   integer list (5)  type, length, parameter, count, values
 *   string list (6)   type, length, parameter, CCSID, count, string length,
 *                     strings (each string length bytes)
 *
 * The command server takes one request, the escape: command 38 with two
 * parameters, escape type (1017) = 1 and escape text (3014) holding the
 * command. It answers with one response message per line: escape type and
 * escape text again, the last message with control 1.
 *
 * Everything here is a constant or a reentrant inline function; the header
 * needs no library.
 */
#ifndef KX_KXPCF_H
#define KX_KXPCF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Structure types. */
enum {
  KXPCF_TYPE_COMMAND = 1,
  KXPCF_TYPE_RESPONSE = 2,
  KXPCF_TYPE_INTEGER = 3,
  KXPCF_TYPE_STRING = 4,
  KXPCF_TYPE_INTEGER_LIST = 5,
  KXPCF_TYPE_STRING_LIST = 6
};

/* The header's fixed values, and the escape's command and parameters. */
enum {
  KXPCF_HEADER_LENGTH = 36,
  KXPCF_HEADER_VERSION = 1,
  KXPCF_COMMAND_ESCAPE = 38,
  KXPCF_CONTROL_MORE = 0,
  KXPCF_CONTROL_LAST = 1,
  KXPCF_PARM_ESCAPE_TYPE = 1017,
  KXPCF_PARM_ESCAPE_TEXT = 3014,
  KXPCF_ESCAPE_TYPE_KXSC = 1
};

/* Byte offsets of the header's fields. */
enum {
  KXPCF_HEADER_TYPE_AT = 0,
  KXPCF_HEADER_LENGTH_AT = 4,
  KXPCF_HEADER_VERSION_AT = 8,
  KXPCF_HEADER_COMMAND_AT = 12,
  KXPCF_HEADER_SEQUENCE_AT = 16,
  KXPCF_HEADER_CONTROL_AT = 20,
  KXPCF_HEADER_COMPLETION_AT = 24,
  KXPCF_HEADER_REASON_AT = 28,
  KXPCF_HEADER_PARM_COUNT_AT = 32
};

/* Byte offsets within a parameter structure, and the length of each kind's
 * fields before its data. */
enum {
  KXPCF_PARM_TYPE_AT = 0,
  KXPCF_PARM_LENGTH_AT = 4,
  KXPCF_PARM_ID_AT = 8,
  KXPCF_INTEGER_VALUE_AT = 12,
  KXPCF_STRING_CCSID_AT = 12,
  KXPCF_STRING_LENGTH_AT = 16,
  KXPCF_STRING_TEXT_AT = 20,
  KXPCF_INTEGER_LIST_COUNT_AT = 12,
  KXPCF_STRING_LIST_COUNT_AT = 16,
  KXPCF_STRING_LIST_LENGTH_AT = 20,

  KXPCF_PARM_PREFIX_LENGTH = 8,
  KXPCF_INTEGER_LENGTH = 16,
  KXPCF_STRING_FIXED_LENGTH = 20,
  KXPCF_INTEGER_LIST_FIXED_LENGTH = 16,
  KXPCF_STRING_LIST_FIXED_LENGTH = 24
};

/* Writes `value` into the 4 bytes at `at`, least significant byte first. */
static inline void kxpcf_write_int32(unsigned char* at, int32_t value) {
  const uint32_t bits = (uint32_t)value;
  at[0] = (unsigned char)bits;
  at[1] = (unsigned char)(bits >> 8);
  at[2] = (unsigned char)(bits >> 16);
  at[3] = (unsigned char)(bits >> 24);
}

/* The integer in the 4 bytes at `at`, least significant byte first. */
static inline int32_t kxpcf_read_int32(const unsigned char* at) {
  const uint32_t bits = (uint32_t)at[0] | (uint32_t)at[1] << 8 |
                        (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
  return (int32_t)bits;
}

#ifdef __cplusplus
}
#endif

#endif /* KX_KXPCF_H */
