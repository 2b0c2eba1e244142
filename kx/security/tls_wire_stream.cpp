// A TLS stream as a wire::Stream: recv and send behave as the socket calls
// do (bytes, 0 for an orderly close, -1 with errno), waiting at most the
// receive or send timeout; a TLS failure is EPROTO with failure() saying
// what it was.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <climits>

#include "security/stream.h"
#include "security/tls_internal.h"

namespace kx::security {
namespace {

int chunk_of(size_t size) {
  return static_cast<int>(size > INT_MAX ? INT_MAX : size);
}

// poll() takes an int of milliseconds; -1 is no bound.
int poll_bound(int64_t timeout_ms) {
  return timeout_ms < 0             ? -1
         : timeout_ms > INT_MAX - 1 ? INT_MAX - 1
                                    : static_cast<int>(timeout_ms);
}

}  // namespace

bool TlsStream::wait_io(int ssl_error, int64_t timeout_ms) {
  const short events = ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
  tls::Deadline deadline(poll_bound(timeout_ms));
  for (;;) {
    int left = deadline.remaining();
    if (left == 0) {
      errno = EAGAIN;
      return false;
    }
    struct pollfd p = {fd_, events, 0};
    int n = poll(&p, 1, left);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

ssize_t TlsStream::io_failure(int ssl_error, int saved_errno) {
  unsigned long first = ERR_peek_error();
  if (ssl_error == SSL_ERROR_ZERO_RETURN ||
      (first != 0 &&
       ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
      (first == 0 && ssl_error == SSL_ERROR_SYSCALL && saved_errno == 0)) {
    ERR_clear_error();
    return 0;
  }
  if (first == 0 && ssl_error == SSL_ERROR_SYSCALL) {
    errno = saved_errno;  // the socket's own error: ECONNRESET, EPIPE
    return -1;
  }
  failure_ = "TLS: " + tls::openssl_reasons();
  errno = EPROTO;
  return -1;
}

ssize_t TlsStream::read_once(void* data, size_t size, int* want) {
  *want = 0;
  failure_.clear();
  const int chunk = chunk_of(size);
  ERR_clear_error();
  errno = 0;
  int n = SSL_read(ssl_, data, chunk);
  if (n > 0) return n;
  int saved_errno = errno;
  int e = SSL_get_error(ssl_, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    *want = e;
    errno = EAGAIN;  // the socket is non-blocking
    return -1;
  }
  return io_failure(e, saved_errno);
}

ssize_t TlsStream::recv(void* data, size_t size) {
  for (;;) {
    int want = 0;
    ssize_t n = read_once(data, size, &want);
    if (want == 0) return n;
    if (!wait_io(want, receive_timeout_ms_)) return -1;
  }
}

ssize_t TlsStream::recv_now(void* data, size_t size) {
  int want = 0;
  return read_once(data, size, &want);
}

ssize_t TlsStream::send(const void* data, size_t size) {
  failure_.clear();
  if (size == 0) return 0;
  const int chunk = chunk_of(size);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl_, data, chunk);
    if (n > 0) return n;
    int saved_errno = errno;
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!wait_io(e, send_timeout_ms_)) return -1;
      continue;
    }
    if (io_failure(e, saved_errno) == 0) errno = EPIPE;  // nobody to read it
    return -1;
  }
}

}  // namespace kx::security
