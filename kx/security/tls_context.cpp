// What every connection of one side shares: the settings both sides take,
// the server's certificate chain and private key (from a file checked
// before it is read), the client's trust anchors.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/users.h"
#include "security/stream.h"
#include "security/tls_internal.h"

namespace kx::security {
namespace {

// For TLS 1.2: forward-secret key exchange and AEAD ciphers only.
constexpr const char* kTls12Ciphers =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!PSK";

Status context_error(const std::string& text) {
  return Status::error(KXRC_UNEXPECTED_ERROR,
                       "TLS: " + text + ": " + tls::openssl_reasons());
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

}  // namespace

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

}  // namespace kx::security
