// TLS over a connected stream socket, with OpenSSL 3: what the queue
// manager's listener and the client library put between the socket and the
// wire protocol when the queue manager has a certificate.
//
// A TlsContext holds what every connection of one side shares: the server's
// certificate chain and private key, or the client's trust anchors. A
// TlsStream is one connection's session over a socket the caller has
// connected or accepted.
//
// What is enforced: TLS 1.2 at least; for TLS 1.2 only ECDHE or DHE key
// exchange with AES-GCM or ChaCha20-Poly1305 (TLS 1.3 suites are all of
// that kind); no renegotiation. The client verifies the server's chain
// against its CA file and the server's name: a DNS name through
// SSL_set1_host (also sent as SNI), an IPv4 or IPv6 literal against the
// certificate's IP addresses. There is no way to turn verification off.
//
// Nothing blocks without a bound: every operation takes a timeout in
// milliseconds (-1: none), and a peer that does not speak TLS fails the
// handshake at once rather than hanging it. Writes never raise SIGPIPE.
//
// Errors (Status) say what failed and why, in words an administrator can
// act on ("certificate verify failed: hostname mismatch (the certificate is
// not for qm1.example.org)", "certificate verify failed: certificate has
// expired (the certificate of qm1.example.org expired on 2026-12-01
// 10:00:00 UTC)"), with OpenSSL's reason appended. Reasons:
//   - making a context: KXRC_UNEXPECTED_ERROR (a file that cannot be read,
//     a key that does not match the certificate);
//   - the handshake: KXRC_Q_MGR_NOT_AVAILABLE on the client (there is no
//     queue manager it can trust at that address), KXRC_CONNECTION_BROKEN
//     on the server;
//   - reads and writes after it: KXRC_CONNECTION_BROKEN.
//
// Ownership: a TlsStream does not own the socket; the caller closes it
// after destroying the stream. From TlsStream::accept or connect on, the
// socket is non-blocking and only the stream may read or write it.
//
// A TlsStream is also a wire::Stream, so that frames travel over it as
// over a plain socket: recv and send behave as the socket calls do, with
// the receive and send timeouts (-1 with EAGAIN when one runs out). A
// connection closed without close_notify reads as an orderly close (0):
// the frames carry their own lengths, so a cut inside one is still seen.
// A TLS failure is -1 with EPROTO, and failure() says what it was.
//
// Thread-safety: a TlsContext may be shared by any number of streams on
// any threads once made. A TlsStream is used by one thread at a time.
#ifndef KX_SECURITY_STREAM_H
#define KX_SECURITY_STREAM_H

#include <cstddef>
#include <memory>
#include <string>

#include "common/status.h"
#include "security/scram.h"
#include "wire/wire.h"

// OpenSSL's types, without its headers.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kx::security {

// Ok when the certificate in `cert_file` (PEM, the first of the file) is
// valid now. Otherwise KXRC_UNEXPECTED_ERROR with a text that names the
// file and the date: "the certificate in FILE expired on 2026-12-01
// 10:00:00 UTC", "the certificate in FILE is not valid before ... UTC", or
// that it cannot be read. For `kxqm start` and `kxqm set` to warn before
// every client refuses the handshake.
Status check_certificate_dates(const std::string& cert_file);

class TlsContext {
 public:
  // A server's context: the certificate chain in `cert_file` (PEM, the
  // server's certificate first) and its private key in `key_file` (PEM,
  // unencrypted). The key file is used only when it is a regular file of
  // this user or of root with no permission for others, and none for the
  // group unless root owns it (mode 0600, or 0640 for a key root shares
  // with a group); the key is read from the file that was checked, and
  // error texts name the file, never its content. Ok: *out holds it.
  // Error: *out is null.
  static Status server(const std::string& cert_file,
                       const std::string& key_file,
                       std::unique_ptr<TlsContext>* out);
  // A client's context, trusting the certificates in `ca_file` (PEM) and
  // no others. Ok: *out holds it. Error: *out is null.
  static Status client(const std::string& ca_file,
                       std::unique_ptr<TlsContext>* out);
  // A client's context that trusts no certificate at all: a handshake
  // with it fails at the verification of the server's certificate, which
  // shows that the peer speaks TLS (kxsc's diagnosis of a failed connect).
  static Status client_trusting_none(std::unique_ptr<TlsContext>* out);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  bool is_server() const { return server_; }

 private:
  TlsContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}
  friend class TlsStream;
  SSL_CTX* ctx_;
  bool server_;
};

class TlsStream final : public wire::Stream {
 public:
  // The server's handshake on accepted socket `fd`. `peer` names the peer
  // in error texts ("127.0.0.1:50312"). Ok: *out holds the stream.
  static Status accept(const TlsContext& context, int fd,
                       const std::string& peer, int timeout_ms,
                       std::unique_ptr<TlsStream>* out);
  // The client's handshake on connected socket `fd` to the server named
  // `host` (a DNS name or an IP literal, as KXSERVER gives it), verified
  // as the header says. Ok: *out holds the stream.
  static Status connect(const TlsContext& context, int fd,
                        const std::string& host, int timeout_ms,
                        std::unique_ptr<TlsStream>* out);

  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Writes all `size` bytes.
  Status write_all(const void* data, size_t size, int timeout_ms);
  // Reads 1 to `size` bytes into `data`; *got says how many. Ok with *got
  // == 0: the peer closed the session in order (close_notify). A peer
  // that closes the socket without it is an error.
  Status read_some(void* data, size_t size, size_t* got, int timeout_ms);
  // Reads exactly `size` bytes; an orderly close before them is an error.
  Status read_exact(void* data, size_t size, int timeout_ms);
  // Sends close_notify (without waiting for the peer's). Best effort.
  void close_notify(int timeout_ms);

  int fd() const override { return fd_; }

  // wire::Stream.
  ssize_t recv(void* data, size_t size) override;
  ssize_t recv_now(void* data, size_t size) override;
  ssize_t send(const void* data, size_t size) override;
  void set_receive_timeout(int64_t ms) override {
    receive_timeout_ms_ = ms > 0 ? ms : -1;
  }
  void set_send_timeout(int64_t ms) override {
    send_timeout_ms_ = ms > 0 ? ms : -1;
  }
  std::string failure() const override { return failure_; }
  // "TLSv1.3" or "TLSv1.2".
  std::string protocol() const;
  // The session's tls-exporter channel binding (RFC 9266), for SCRAM. Ok:
  // *out holds type and data. Error: KXRC_UNEXPECTED_ERROR.
  Status channel_binding(scram::ChannelBinding* out) const;

 private:
  std::string dates_of_peer() const;
  TlsStream(SSL* ssl, int fd, std::string peer, bool client)
      : ssl_(ssl), fd_(fd), peer_(std::move(peer)), client_(client) {}
  static Status start(const TlsContext& context, int fd,
                      const std::string& peer, const std::string& host,
                      int timeout_ms, std::unique_ptr<TlsStream>* out);
  Status handshake(int timeout_ms);
  Status handshake_error(int ssl_error, int saved_errno);
  // Waits for what SSL_ERROR_WANT_READ or _WRITE (`ssl_error`) asks, at
  // most `timeout_ms` (-1: no bound). False with errno set when it cannot.
  bool wait_io(int ssl_error, int64_t timeout_ms);
  // One SSL_read: bytes read, 0 for the peer's close, or -1 with errno
  // set. *want is SSL_ERROR_WANT_READ or _WRITE (errno EAGAIN) when it
  // must wait for the socket, else 0.
  ssize_t read_once(void* data, size_t size, int* want);
  // Sets errno (and failure_) for a failed SSL_read or SSL_write; returns
  // 0 when the failure is the peer's close, else -1.
  ssize_t io_failure(int ssl_error, int saved_errno);
  SSL* ssl_;
  int fd_;
  std::string peer_;
  bool client_;
  int64_t receive_timeout_ms_ = -1;
  int64_t send_timeout_ms_ = -1;
  std::string failure_;
};

}  // namespace kx::security

#endif  // KX_SECURITY_STREAM_H
