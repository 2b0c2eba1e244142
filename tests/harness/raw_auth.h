// Authenticates a raw TCP socket to a real queue manager, for tests that
// speak the protocol frame by frame: the SCRAM-SHA-256 exchange (AUTH_FIRST,
// AUTH_FINAL) that libkxclient makes before its CONN, with the same SCRAM
// code, so that such a test reaches what it tests beyond the exchange.
//
//   int fd = ...;  // connected to qm.port()
//   ASSERT_TRUE(kx::test::authenticate_raw(fd, kTestUser, qm.password()));
//
// Thread-safety: reentrant.
#ifndef TESTS_HARNESS_RAW_AUTH_H
#define TESTS_HARNESS_RAW_AUTH_H

#include <cstdint>
#include <string>

namespace kx::test {

// Makes the exchange as `user` with `password` on `fd`, with the frame
// sequence numbers 1 and 2. True when the queue manager accepted it and
// proved it holds the user's verifier.
bool authenticate_raw(int fd, const std::string& user,
                      const std::string& password);

}  // namespace kx::test

#endif  // TESTS_HARNESS_RAW_AUTH_H
