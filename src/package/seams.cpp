/*
 * Obtains and frees the reply buffer and ends the connection, handing each outcome back as a plain
 * number. With ZEPH_TEST_SEAMS defined, a non-zero number in the environment takes the place of
 * the real outcome.
 */
#include "package/seams.h"

#include <cerrno>
#include <cstdlib>

namespace zeph::seams {
namespace {

#ifdef ZEPH_TEST_SEAMS
// Test builds only: a number from the environment, 0 when unset.
long injected(const char* variable) {
  const char* value = getenv(variable);
  return value == nullptr ? 0 : strtol(value, nullptr, 10);
}
#endif

}  // namespace

unsigned char* obtain_reply_buffer(size_t size, unsigned long* error) {
#ifdef ZEPH_TEST_SEAMS
  if (const long code = injected("ZEPH_TEST_FAIL_ALLOCATION"); code != 0) {
    *error = static_cast<unsigned long>(code);
    return nullptr;
  }
#endif
  // Cleared first so that a code left by an earlier call is not reported as this one's. If calloc
  // fails without setting errno, ENOMEM is used.
  errno = 0;
  auto* block = static_cast<unsigned char*>(calloc(1, size));
  *error = 0;
  if (block == nullptr) {
    *error = errno != 0 ? static_cast<unsigned long>(errno)
                        : static_cast<unsigned long>(ENOMEM);
  }
  return block;
}

unsigned long release_reply_buffer(unsigned char* buffer) {
  // free() reports no error.
  free(buffer);
  return 0;
}

KXLONG disconnect(QueueObject& object) {
  KXLONG reason = object.disconnect();
#ifdef ZEPH_TEST_SEAMS
  if (const long code = injected("ZEPH_TEST_FAIL_DISCONNECT"); code != 0) {
    // The codes are overwritten in the object too, so that they agree with the returned reason.
    object.completion_code = KXCC_FAILED;
    object.reason_code = static_cast<KXLONG>(code);
    reason = object.reason_code;
  }
#endif
  return reason;
}

}  // namespace zeph::seams
