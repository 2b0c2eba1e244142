// What the TLS context, the handshake and the stream's reads and writes
// share: OpenSSL's reasons as text, bounded waits on the socket, the
// socket BIO and the reading of a certificate's dates. Not for use outside
// kx/security (stream.h is the interface).
//
// Thread-safety: reentrant; the BIO method is made once per process.
#ifndef KX_SECURITY_TLS_INTERNAL_H
#define KX_SECURITY_TLS_INTERNAL_H

#include <chrono>
#include <cstdint>
#include <string>

#include "common/status.h"

// OpenSSL's types, without its headers.
typedef struct bio_method_st BIO_METHOD;
typedef struct x509_st X509;

namespace kx::security::tls {

// OpenSSL's reasons queued on this thread, oldest first, each once, and
// the queue emptied: "wrong version number"; "no reason given" when none
// was queued.
std::string openssl_reasons();

// A bound on one operation, started when it is made.
class Deadline {
 public:
  explicit Deadline(int timeout_ms)
      : timeout_ms_(timeout_ms), start_(std::chrono::steady_clock::now()) {}
  // Milliseconds left for poll(): -1 without a bound, 0 when it has passed.
  int remaining() const;
  int timeout_ms() const { return timeout_ms_; }

 private:
  int timeout_ms_;
  std::chrono::steady_clock::time_point start_;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT). Ok when it is;
// otherwise `reason` with a text that starts with `what`: "WHAT timed out
// after N ms" or "WHAT: poll: <strerror>".
Status wait_for(int fd, short events, const Deadline& deadline, int32_t reason,
                const std::string& what);

// The socket BIO every stream reads and writes through (the descriptor in
// its data): writes pass MSG_NOSIGNAL. Null when OpenSSL could not make it.
BIO_METHOD* socket_method();

// "expired on DATE" or "is not valid before DATE" for a certificate that
// is not valid now; "" for one that is.
std::string validity_problem(const X509* cert);

}  // namespace kx::security::tls

#endif  // KX_SECURITY_TLS_INTERNAL_H
