// A TLS stream's reads and writes in the Status form: each bounded by its
// timeout, each failure said with the peer's name; its close_notify, its
// protocol and its channel binding.
#include "security/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <climits>
#include <cstring>

#include "security/tls_internal.h"

namespace kx::security {
namespace {

constexpr const char* kExporterLabel = "EXPORTER-Channel-Binding";

// SSL_read and SSL_write take an int.
int chunk_of(size_t size) {
  // A larger size is cut to what an int can hold, and callers loop or accept a short count. A
  // write of 3221225472 bytes is offered as 2147483647 first, then the remaining 1073741825.
  return static_cast<int>(size > INT_MAX ? INT_MAX : size);
}

// The event follows what OpenSSL asks for, not the direction of the call: a TLS write may have to
// wait for input, and a read for room to send.
short events_for(int ssl_error) {
  return ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
}

}  // namespace

// One deadline covers the whole buffer, not each chunk. On an error some bytes may already have
// been sent, and the caller is not told how many.
Status TlsStream::write_all(const void* data, size_t size, int timeout_ms) {
  tls::Deadline deadline(timeout_ms);
  const auto* p = static_cast<const unsigned char*>(data);
  const std::string what = "TLS write to " + peer_;
  while (size > 0) {
    // SSL_get_error also looks at the thread's error queue, so an old entry left there could make
    // a plain retry look like a failure.
    ERR_clear_error();
    int n = SSL_write(ssl_, p, chunk_of(size));
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      return Status::error(KXRC_CONNECTION_BROKEN,
                           what + " failed: " + tls::openssl_reasons());
    }
    // After the wait the loop calls SSL_write again with the same pointer and size, as OpenSSL
    // expects when a write is retried.
    Status st = tls::wait_for(fd_, events_for(e), deadline,
                              KXRC_CONNECTION_BROKEN, what);
    if (!st.ok()) return st;
  }
  return Status();
}

// Returns as soon as some bytes arrive, perhaps fewer than asked for. Success with *got at 0 means
// that the peer ended the session with its close_notify.
Status TlsStream::read_some(void* data, size_t size, size_t* got,
                            int timeout_ms) {
  *got = 0;
  tls::Deadline deadline(timeout_ms);
  const std::string what = "TLS read from " + peer_;
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, data, chunk_of(size));
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return Status();
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) return Status();
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      // With an empty error queue OpenSSL has no reason to give, so a plain text stands in for it.
      std::string cause = ERR_peek_error() == 0
                              ? std::string("the connection was closed")
                              : tls::openssl_reasons();
      return Status::error(KXRC_CONNECTION_BROKEN, what + " failed: " + cause);
    }
    Status st = tls::wait_for(fd_, events_for(e), deadline,
                              KXRC_CONNECTION_BROKEN, what);
    if (!st.ok()) return st;
  }
}

// Fills the whole buffer under one deadline by giving each read_some only the time left: with 1000
// ms, if the first part takes 300, the next read gets about 700. On an error the buffer may be
// partly filled.
Status TlsStream::read_exact(void* data, size_t size, int timeout_ms) {
  tls::Deadline deadline(timeout_ms);
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    int left = deadline.remaining();
    if (left == 0) {
      return Status::error(KXRC_CONNECTION_BROKEN,
                           "TLS read from " + peer_ + " timed out after " +
                               std::to_string(timeout_ms) + " ms");
    }
    size_t got = 0;
    Status st = read_some(p, size, &got, left);
    if (!st.ok()) return st;
    // read_some reports an orderly end as success with no bytes; here bytes are still owed, so it
    // becomes an error.
    if (got == 0) {
      return Status::error(
          KXRC_CONNECTION_BROKEN,
          "TLS read from " + peer_ + " failed: the peer ended the session");
    }
    p += got;
    size -= got;
  }
  return Status();
}

// Best effort: failures are not reported. It sends our close_notify but does not wait for the
// peer's, so a result of 0 is enough.
void TlsStream::close_notify(int timeout_ms) {
  tls::Deadline deadline(timeout_ms);
  for (;;) {
    ERR_clear_error();
    int r = SSL_shutdown(ssl_);
    if (r >= 0) break;  // sent (0) or both sent and received (1)
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) break;
    if (!tls::wait_for(fd_, events_for(e), deadline, KXRC_CONNECTION_BROKEN,
                       "TLS close")
             .ok()) {
      break;
    }
  }
  // Leaves no error of the shutdown in the thread's queue for later OpenSSL calls to find.
  ERR_clear_error();
}

std::string TlsStream::protocol() const { return SSL_get_version(ssl_); }

Status TlsStream::channel_binding(scram::ChannelBinding* out) const {
  // RFC 9266: with TLS 1.2 the exporter is unique to the session only with
  // the extended master secret.
  if (SSL_version(ssl_) < TLS1_3_VERSION && SSL_get_extms_support(ssl_) != 1) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "TLS: no tls-exporter binding: TLS 1.2 without the "
                         "extended master secret");
  }
  // The tls-exporter binding is 32 bytes long.
  std::string data(32, '\0');
  ERR_clear_error();
  // The label is passed without its terminating NUL and with no context; both ends must use the
  // same inputs to get the same bytes.
  if (SSL_export_keying_material(
          ssl_, reinterpret_cast<unsigned char*>(data.data()), data.size(),
          kExporterLabel, std::strlen(kExporterLabel), nullptr, 0, 0) != 1) {
    return Status::error(
        KXRC_UNEXPECTED_ERROR,
        "TLS: no tls-exporter binding: " + tls::openssl_reasons());
  }
  // *out is written only on success. The SCRAM client puts the type in its "p=" header and the
  // data into c=, so the proof covers this TLS session.
  out->type = scram::kTlsExporter;
  out->data = std::move(data);
  return Status();
}

}  // namespace kx::security
