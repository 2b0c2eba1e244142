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
// proved it holds the user's verifier. The salted password is computed
// once per process and credentials, as libkxclient does.
bool authenticate_raw(int fd, const std::string& user,
                      const std::string& password);

// What a guess made by guess_raw came to.
enum class Guess {
  refused,  // the queue manager checked the proof and refused it (2035)
  broken,   // no answer in time, or the connection ended before one
};

// Sends `user`'s exchange on `fd` with a proof that is wrong, as a
// password guesser who skips the salted password's cost does: a real
// client-first, then the server's nonce with a proof of zeros.
// `timeout_ms` bounds the wait for each answer.
Guess guess_raw(int fd, const std::string& user, int timeout_ms);

}  // namespace kx::test

#endif  // TESTS_HARNESS_RAW_AUTH_H
