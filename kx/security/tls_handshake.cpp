// A TLS stream's start: the socket made non-blocking and put under a
// session, the server's name set for the client to verify, the handshake
// bounded by its timeout, and a failed one explained in the terms of its
// likely cause.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "security/stream.h"
#include "security/tls_internal.h"

namespace kx::security {
namespace {

using tls::openssl_reasons;

// Tries the text as IPv4, then as IPv6; 16 bytes hold either address. inet_pton takes no brackets,
// so the caller strips them first.
bool is_ip_literal(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// `host` without the brackets around an IPv6 literal ("[::1]").
std::string unbracketed(const std::string& host) {
  // The size test leaves "[]" as it is, so the result is empty only when `host` is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Makes the client's handshake verify the server's certificate against
// `name`: an IP literal against its addresses, a DNS name against its
// names (and sent as SNI). False when OpenSSL refused the name.
bool expect_server_name(SSL* ssl, const std::string& name) {
  if (is_ip_literal(name)) {
    // No SNI is sent on this branch, since the extension carries DNS names only.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) ==
           1;
  }
  // A wildcard must fill its whole label: "*.example.org" can match qm1.example.org,
  // "qm*.example.org" cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The empty name must be refused before SSL_set1_host, which takes it as "expect no name" and
  // would leave the certificate's name unchecked.
  return !name.empty() && SSL_set1_host(ssl, name.c_str()) == 1 &&
         SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

int32_t handshake_reason(bool client) {
  return client ? KXRC_Q_MGR_NOT_AVAILABLE : KXRC_CONNECTION_BROKEN;
}

}  // namespace

// Common path of accept() and connect(): the context decides the role, and `host` is used only by
// a client. *out is set only after a completed handshake, so each error leaves it null. The socket
// stays non-blocking even then.
Status TlsStream::start(const TlsContext& context, int fd,
                        const std::string& peer, const std::string& host,
                        int timeout_ms, std::unique_ptr<TlsStream>* out) {
  out->reset();
  // Drops errors left on this thread by earlier OpenSSL calls, so that the reasons reported below
  // belong to this session.
  ERR_clear_error();
  const bool client = !context.is_server();
  const int32_t reason = handshake_reason(client);
  const std::string what = "TLS with " + peer;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Status::error(reason, what + ": fcntl: " + std::strerror(errno));
  }
  BIO_METHOD* method = tls::socket_method();
  SSL* ssl = SSL_new(context.ctx_);
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (ssl == nullptr || bio == nullptr) {
    // The session does not own the BIO yet, so each is freed by itself; both calls accept null.
    SSL_free(ssl);
    BIO_free(bio);
    return Status::error(reason, what + ": " + openssl_reasons());
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // One BIO serves both directions, and the session takes over the single reference. From here
  // SSL_free releases the BIO too.
  SSL_set_bio(ssl, bio, bio);
  // The stream now owns the session, so the early returns below free it through the destructor.
  std::unique_ptr<TlsStream> stream(new TlsStream(ssl, fd, peer, client));
  if (client) {
    // "[::1]" is checked as "::1", while error texts keep the host as the caller gave it.
    const std::string name = unbracketed(host);
    if (!expect_server_name(ssl, name)) {
      return Status::error(reason,
                           what + ": the server name \"" + name +
                               "\" cannot be checked: " + openssl_reasons());
    }
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  // The role and the expected name must be set before this call, because verification happens
  // inside the handshake.
  Status st = stream->handshake(timeout_ms);
  if (!st.ok()) return st;
  *out = std::move(stream);
  return Status();
}

Status TlsStream::accept(const TlsContext& context, int fd,
                         const std::string& peer, int timeout_ms,
                         std::unique_ptr<TlsStream>* out) {
  // start() takes the role from the context, so without this test a client context would run a
  // client's handshake on an accepted socket.
  if (!context.is_server()) {
    out->reset();
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "TLS: accept needs a server context");
  }
  return start(context, fd, peer, std::string(), timeout_ms, out);
}

Status TlsStream::connect(const TlsContext& context, int fd,
                          const std::string& host, int timeout_ms,
                          std::unique_ptr<TlsStream>* out) {
  if (context.is_server()) {
    out->reset();
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "TLS: connect needs a client context");
  }
  // The host is passed twice: as the peer's name in error texts and as the name to verify.
  return start(context, fd, host, host, timeout_ms, out);
}

// Releases the session and its BIO. No close_notify is sent here; a caller who wants one calls
// close_notify() first.
TlsStream::~TlsStream() { SSL_free(ssl_); }

Status TlsStream::handshake(int timeout_ms) {
  // One deadline covers all rounds, so a peer that sends a few bytes at a time cannot stretch the
  // timeout.
  tls::Deadline deadline(timeout_ms);
  const int32_t reason = handshake_reason(client_);
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so a stale entry could turn a mere
    // wait for the socket into a failure.
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return Status();
    // Saved at once, before a later call can change errno.
    int saved_errno = errno;
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      return handshake_error(e, saved_errno);
    }
    Status st = tls::wait_for(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                              deadline, reason, "TLS handshake with " + peer_);
    if (!st.ok()) return st;
  }
}

// Why the peer's chain is out of its dates: the server's certificate, with
// its date, or one of the CAs above it.
std::string TlsStream::dates_of_peer() const {
  // A chain that failed verification is not the session's peer
  // certificate; the chain the server sent starts with it.
  const X509* cert = SSL_get0_peer_certificate(ssl_);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  // On the client the sent chain includes the server's own certificate at index 0. Both lookups
  // lend their pointers, so nothing is freed here.
  if (cert == nullptr && chain != nullptr && sk_X509_num(chain) > 0) {
    cert = sk_X509_value(chain, 0);
  }
  const std::string problem =
      cert == nullptr ? std::string() : tls::validity_problem(cert);
  // Empty when the server's certificate is valid now or none was found; the dates at fault are
  // then looked for higher in the chain.
  if (problem.empty()) {
    return "a CA certificate of its chain is out of its dates, or this "
           "machine's clock is wrong";
  }
  return "the certificate of " + peer_ + " " + problem;
}

// Says why a handshake failed, in the terms of the likely cause.
Status TlsStream::handshake_error(int ssl_error, int saved_errno) {
  const int32_t reason = handshake_reason(client_);
  const std::string what = "TLS handshake with " + peer_ + " failed: ";
  // Peeks at the oldest error without removing it, so that openssl_reasons() can still report the
  // whole queue below.
  unsigned long first = ERR_peek_error();
  int lib_reason = ERR_GET_REASON(first);
  if (client_) {
    // Asked before the queue is examined, because the verify result is more exact than the queued
    // reason. It is also X509_V_OK when no certificate was checked yet, and the tests below then
    // decide.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      std::string text = what + "certificate verify failed: " +
                         X509_verify_cert_error_string(verify);
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH ||
          verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        text += " (the certificate is not for " + peer_ + ")";
      } else if (verify == X509_V_ERR_CERT_HAS_EXPIRED ||
                 verify == X509_V_ERR_CERT_NOT_YET_VALID) {
        text += " (" + dates_of_peer() + ")";
      } else {
        text += " (not issued by a CA of the CA file)";
      }
      // This text does not use the queued reasons, so they are dropped rather than left on the
      // thread.
      ERR_clear_error();
      return Status::error(reason, text);
    }
  }
  if (first == 0 || lib_reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    // errno counts only with SSL_ERROR_SYSCALL: a reset connection gives the text of ECONNRESET, a
    // plain end of stream "the connection was closed".
    std::string cause = saved_errno != 0 && ssl_error == SSL_ERROR_SYSCALL
                            ? std::string(std::strerror(saved_errno))
                            : std::string("the connection was closed");
    return Status::error(reason, what + cause + " (is the peer speaking TLS?)");
  }
  if (lib_reason == SSL_R_WRONG_VERSION_NUMBER ||
      lib_reason == SSL_R_HTTP_REQUEST ||
      lib_reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
      lib_reason == SSL_R_UNKNOWN_PROTOCOL) {
    return Status::error(reason, what + "the peer does not speak TLS (" +
                                     openssl_reasons() + ")");
  }
  if (lib_reason == SSL_R_UNSUPPORTED_PROTOCOL ||
      lib_reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) {
    return Status::error(reason, what +
                                     "no TLS version both accept (1.2 is "
                                     "the oldest taken) (" +
                                     openssl_reasons() + ")");
  }
  // Everything else, such as no shared cipher, is reported in OpenSSL's words alone.
  return Status::error(reason, what + openssl_reasons());
}

}  // namespace kx::security
