// The two system services of the command function that a test cannot make
// fail for real: obtaining the reply buffer and ending the connection.
//
// In the shipped libraries they are the plain services. Only test builds
// (compiled with ZEPH_TEST_SEAMS) let the environment inject a failure:
//   ZEPH_TEST_FAIL_ALLOCATION=<errno>  the reply buffer cannot be had, with
//                                      that error code
//   ZEPH_TEST_FAIL_DISCONNECT=<reason> the disconnect is made, then reported
//                                      as failed with that reason code
//                                      (completion code 2)
#ifndef ZEPH_PACKAGE_SEAMS_H
#define ZEPH_PACKAGE_SEAMS_H

#include <cstddef>

#include "queue/queue_object.h"

namespace zeph::seams {

// A zero-filled block of `size` bytes from the system heap, or null with the
// system's error code in *error (0 on success).
unsigned char* obtain_reply_buffer(size_t size, unsigned long* error);

// Gives a block from obtain_reply_buffer back; returns the system's error
// code (0: the heap reports none).
unsigned long release_reply_buffer(unsigned char* buffer);

// `object.disconnect()`, returning its reason code.
KXLONG disconnect(QueueObject& object);

}  // namespace zeph::seams

#endif  // ZEPH_PACKAGE_SEAMS_H
