#include "security/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/users.h"

namespace kx::security {
namespace {

// For TLS 1.2: forward-secret key exchange and AEAD ciphers only.
constexpr const char* kTls12Ciphers =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!PSK";
constexpr const char* kExporterLabel = "EXPORTER-Channel-Binding";

// OpenSSL's reasons queued on this thread, oldest first, and the queue
// emptied: "wrong version number".
std::string openssl_reasons() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    char buffer[256];
    if (reason == nullptr) {
      ERR_error_string_n(e, buffer, sizeof buffer);
      reason = buffer;
    }
    if (text.find(reason) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text.empty() ? std::string("no reason given") : text;
}

// -------------------------------------------------------------- the BIO

// A socket BIO of our own only so that writes pass MSG_NOSIGNAL: a client
// inside a REXX program cannot ignore SIGPIPE for the whole process, and
// OpenSSL's socket BIO would raise it when the peer is gone.
int fd_of(BIO* bio) {
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = send(fd_of(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = recv(fd_of(bio), data, static_cast<size_t>(size), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long bio_ctrl(BIO*, int command, long, void*) {
  // Writes go straight to the socket, so there is nothing to flush; every
  // other request is one this BIO does not support.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kx socket");
    if (m == nullptr) return;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    method = m;  // kept for the life of the process, as OpenSSL's own are
  });
  return method;
}

// ------------------------------------------------------------- timeouts

class Deadline {
 public:
  explicit Deadline(int timeout_ms)
      : timeout_ms_(timeout_ms), start_(std::chrono::steady_clock::now()) {}
  // Milliseconds left for poll(): -1 without a bound, 0 when it has passed.
  int remaining() const {
    if (timeout_ms_ < 0) return -1;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start_)
                     .count();
    return spent >= timeout_ms_ ? 0 : static_cast<int>(timeout_ms_ - spent);
  }
  int timeout_ms() const { return timeout_ms_; }

 private:
  int timeout_ms_;
  std::chrono::steady_clock::time_point start_;
};

// Waits until `fd` is ready for `events`. Error texts start with `what`.
Status wait_for(int fd, short events, const Deadline& deadline, int32_t reason,
                const std::string& what) {
  for (;;) {
    int left = deadline.remaining();
    if (left == 0) {
      return Status::error(reason, what + " timed out after " +
                                       std::to_string(deadline.timeout_ms()) +
                                       " ms");
    }
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, left);
    if (n > 0) return Status();
    if (n < 0 && errno != EINTR) {
      return Status::error(reason, what + ": poll: " + std::strerror(errno));
    }
  }
}

bool is_ip_literal(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

Status context_error(const std::string& text) {
  return Status::error(KXRC_UNEXPECTED_ERROR,
                       "TLS: " + text + ": " + openssl_reasons());
}

// Settings both sides share. False when OpenSSL refused one.
bool common_settings(SSL_CTX* ctx) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(
      ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // An encrypted key file must fail, not prompt on the terminal of
  // whoever started the queue manager.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1;
}

// Why the private key file open on `fd` may not be used, or "": it must be
// a regular file of this user or of root, with no permission for others,
// and none for the group unless root owns it (a key that root shares with a
// service group, as Debian's ssl-cert group does, is readable by it only).
std::string key_file_refusal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return std::string("cannot be examined: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return "belongs to " + users::name_of(st.st_uid) + ", not to " +
           users::name_of(geteuid()) + " or root";
  }
  const mode_t allowed = st.st_uid == 0 && geteuid() != 0 ? 0640 : 0600;
  if ((st.st_mode & 0777 & ~allowed) == 0) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o",
                static_cast<unsigned>(st.st_mode & 07777));
  return std::string("has mode ") + mode +
         (allowed == 0600 ? ": group or others may use it; make it 0600"
                          : ": others may use it, or the group may write "
                            "it; make it 0640 or 0600");
}

// Reads the private key from `path` through the descriptor whose file was
// checked, so that the key used is the key checked. `cert_file` is the
// certificate's, for the error text.
Status use_private_key(SSL_CTX* ctx, const std::string& path,
                       const std::string& cert_file) {
  const std::string what = "private key file " + path;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "TLS: " + what + " cannot be used (PEM, not " +
                             "encrypted): " + std::strerror(errno));
  }
  std::string refusal = key_file_refusal(fd);
  if (!refusal.empty()) {
    close(fd);
    return Status::error(KXRC_UNEXPECTED_ERROR, "TLS: " + what + " " + refusal);
  }
  BIO* bio = BIO_new_fd(fd, BIO_CLOSE);
  if (bio == nullptr) {
    close(fd);
    return context_error(what + " cannot be read");
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    return context_error(what + " cannot be used (PEM, not encrypted)");
  }
  int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);  // the context holds its own reference
  if (used == 1 && SSL_CTX_check_private_key(ctx) == 1) return Status();
  return context_error(what + " does not belong to the certificate in " +
                       cert_file);
}

// An ASN1 time as "2026-12-01 10:00:00 UTC".
std::string time_text(const ASN1_TIME* t) {
  struct tm tm {};
  char text[32];
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1 ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return "an unreadable date";
  }
  return text;
}

// "expired on DATE" or "is not valid before DATE" for a certificate that
// is not valid now; "" for one that is.
std::string validity_problem(const X509* cert) {
  const ASN1_TIME* not_before = X509_get0_notBefore(cert);
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  if (X509_cmp_current_time(not_after) <= 0) {
    return "expired on " + time_text(not_after);
  }
  if (X509_cmp_current_time(not_before) >= 0) {
    return "is not valid before " + time_text(not_before);
  }
  return "";
}

}  // namespace

Status check_certificate_dates(const std::string& cert_file) {
  ERR_clear_error();
  BIO* bio = BIO_new_file(cert_file.c_str(), "r");
  X509* cert = bio == nullptr
                   ? nullptr
                   : PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "the certificate in " + cert_file +
                             " cannot be read: " + openssl_reasons());
  }
  const std::string problem = validity_problem(cert);
  X509_free(cert);
  if (problem.empty()) return Status();
  return Status::error(KXRC_UNEXPECTED_ERROR,
                       "the certificate in " + cert_file + " " + problem);
}

// ------------------------------------------------------------ contexts

Status TlsContext::server(const std::string& cert_file,
                          const std::string& key_file,
                          std::unique_ptr<TlsContext>* out) {
  out->reset();
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return context_error("no server context");
  std::unique_ptr<TlsContext> context(new TlsContext(ctx, true));
  if (!common_settings(ctx)) return context_error("settings refused");
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Sessions are not resumed (a client keeps its connection instead), so
  // tickets would only cost bytes.
  SSL_CTX_set_num_tickets(ctx, 0);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return context_error("certificate file " + cert_file + " cannot be used");
  }
  Status key = use_private_key(ctx, key_file, cert_file);
  if (!key.ok()) return key;
  *out = std::move(context);
  return Status();
}

Status TlsContext::client(const std::string& ca_file,
                          std::unique_ptr<TlsContext>* out) {
  out->reset();
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return context_error("no client context");
  std::unique_ptr<TlsContext> context(new TlsContext(ctx, false));
  if (!common_settings(ctx)) return context_error("settings refused");
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    return context_error("CA file " + ca_file +
                         " cannot be used (PEM certificates)");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  *out = std::move(context);
  return Status();
}

Status TlsContext::client_trusting_none(std::unique_ptr<TlsContext>* out) {
  out->reset();
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return context_error("no client context");
  std::unique_ptr<TlsContext> context(new TlsContext(ctx, false));
  if (!common_settings(ctx)) return context_error("settings refused");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  *out = std::move(context);
  return Status();
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// ------------------------------------------------------------- streams

Status TlsStream::start(const TlsContext& context, int fd,
                        const std::string& peer, const std::string& host,
                        int timeout_ms, std::unique_ptr<TlsStream>* out) {
  out->reset();
  ERR_clear_error();
  const bool client = !context.is_server();
  const int32_t reason =
      client ? KXRC_Q_MGR_NOT_AVAILABLE : KXRC_CONNECTION_BROKEN;
  const std::string what = "TLS with " + peer;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Status::error(reason, what + ": fcntl: " + std::strerror(errno));
  }
  BIO_METHOD* method = socket_method();
  SSL* ssl = SSL_new(context.ctx_);
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (ssl == nullptr || bio == nullptr) {
    SSL_free(ssl);
    BIO_free(bio);
    return Status::error(reason, what + ": " + openssl_reasons());
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
  std::unique_ptr<TlsStream> stream(new TlsStream(ssl, fd, peer, client));
  if (client) {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    bool ok;
    if (is_ip_literal(name)) {
      ok =
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = !name.empty() && SSL_set1_host(ssl, name.c_str()) == 1 &&
           SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    }
    if (!ok) {
      return Status::error(reason,
                           what + ": the server name \"" + name +
                               "\" cannot be checked: " + openssl_reasons());
    }
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  Status st = stream->handshake(timeout_ms);
  if (!st.ok()) return st;
  *out = std::move(stream);
  return Status();
}

Status TlsStream::accept(const TlsContext& context, int fd,
                         const std::string& peer, int timeout_ms,
                         std::unique_ptr<TlsStream>* out) {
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
  return start(context, fd, host, host, timeout_ms, out);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

Status TlsStream::handshake(int timeout_ms) {
  Deadline deadline(timeout_ms);
  const int32_t reason =
      client_ ? KXRC_Q_MGR_NOT_AVAILABLE : KXRC_CONNECTION_BROKEN;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return Status();
    int saved_errno = errno;
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      return handshake_error(e, saved_errno);
    }
    Status st = wait_for(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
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
  if (cert == nullptr && chain != nullptr && sk_X509_num(chain) > 0) {
    cert = sk_X509_value(chain, 0);
  }
  const std::string problem =
      cert == nullptr ? std::string() : validity_problem(cert);
  if (problem.empty()) {
    return "a CA certificate of its chain is out of its dates, or this "
           "machine's clock is wrong";
  }
  return "the certificate of " + peer_ + " " + problem;
}

// Says why a handshake failed, in the terms of the likely cause.
Status TlsStream::handshake_error(int ssl_error, int saved_errno) {
  const int32_t reason =
      client_ ? KXRC_Q_MGR_NOT_AVAILABLE : KXRC_CONNECTION_BROKEN;
  const std::string what = "TLS handshake with " + peer_ + " failed: ";
  unsigned long first = ERR_peek_error();
  int lib_reason = ERR_GET_REASON(first);
  if (client_) {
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
      ERR_clear_error();
      return Status::error(reason, text);
    }
  }
  if (first == 0 || lib_reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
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
  return Status::error(reason, what + openssl_reasons());
}

Status TlsStream::write_all(const void* data, size_t size, int timeout_ms) {
  Deadline deadline(timeout_ms);
  const auto* p = static_cast<const unsigned char*>(data);
  const std::string what = "TLS write to " + peer_;
  while (size > 0) {
    ERR_clear_error();
    int chunk = static_cast<int>(size > INT_MAX ? INT_MAX : size);
    int n = SSL_write(ssl_, p, chunk);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      return Status::error(KXRC_CONNECTION_BROKEN,
                           what + " failed: " + openssl_reasons());
    }
    Status st = wait_for(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                         deadline, KXRC_CONNECTION_BROKEN, what);
    if (!st.ok()) return st;
  }
  return Status();
}

Status TlsStream::read_some(void* data, size_t size, size_t* got,
                            int timeout_ms) {
  *got = 0;
  Deadline deadline(timeout_ms);
  const std::string what = "TLS read from " + peer_;
  for (;;) {
    ERR_clear_error();
    int chunk = static_cast<int>(size > INT_MAX ? INT_MAX : size);
    int n = SSL_read(ssl_, data, chunk);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return Status();
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) return Status();
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      std::string cause = ERR_peek_error() == 0
                              ? std::string("the connection was closed")
                              : openssl_reasons();
      return Status::error(KXRC_CONNECTION_BROKEN, what + " failed: " + cause);
    }
    Status st = wait_for(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                         deadline, KXRC_CONNECTION_BROKEN, what);
    if (!st.ok()) return st;
  }
}

Status TlsStream::read_exact(void* data, size_t size, int timeout_ms) {
  Deadline deadline(timeout_ms);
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

void TlsStream::close_notify(int timeout_ms) {
  Deadline deadline(timeout_ms);
  for (;;) {
    ERR_clear_error();
    int r = SSL_shutdown(ssl_);
    if (r >= 0) break;  // sent (0) or both sent and received (1)
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) break;
    if (!wait_for(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                  KXRC_CONNECTION_BROKEN, "TLS close")
             .ok()) {
      break;
    }
  }
  ERR_clear_error();
}

// ------------------------------------------------- as a wire::Stream

bool TlsStream::wait_io(int ssl_error, int64_t timeout_ms) {
  const short events = ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
  const int bound = timeout_ms < 0             ? -1
                    : timeout_ms > INT_MAX - 1 ? INT_MAX - 1
                                               : static_cast<int>(timeout_ms);
  Deadline deadline(bound);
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
  failure_ = "TLS: " + openssl_reasons();
  errno = EPROTO;
  return -1;
}

ssize_t TlsStream::read_once(void* data, size_t size, int* want) {
  *want = 0;
  failure_.clear();
  const int chunk = static_cast<int>(size > INT_MAX ? INT_MAX : size);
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
  const int chunk = static_cast<int>(size > INT_MAX ? INT_MAX : size);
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

std::string TlsStream::protocol() const { return SSL_get_version(ssl_); }

Status TlsStream::channel_binding(scram::ChannelBinding* out) const {
  // RFC 9266: with TLS 1.2 the exporter is unique to the session only with
  // the extended master secret.
  if (SSL_version(ssl_) < TLS1_3_VERSION && SSL_get_extms_support(ssl_) != 1) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "TLS: no tls-exporter binding: TLS 1.2 without the "
                         "extended master secret");
  }
  std::string data(32, '\0');
  ERR_clear_error();
  if (SSL_export_keying_material(
          ssl_, reinterpret_cast<unsigned char*>(data.data()), data.size(),
          kExporterLabel, std::strlen(kExporterLabel), nullptr, 0, 0) != 1) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "TLS: no tls-exporter binding: " + openssl_reasons());
  }
  out->type = scram::kTlsExporter;
  out->data = std::move(data);
  return Status();
}

}  // namespace kx::security
