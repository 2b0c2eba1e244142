// Who can reach the TCP listener, and with what: whether a host is only
// this machine (loopback), whether a listener may speak plaintext there,
// and whether the TLS certificate and key files make a server.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/settings.h"
#include "qmgr.h"
#include "qmgr_internal.h"
#include "security/stream.h"

namespace kx::qmgr {
namespace {

bool is_loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family != AF_INET6) return false;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) ||
         (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  // A name that cannot be resolved counts as not loopback, so check_exposure then asks for TLS.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  bool all = list != nullptr;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    all = all && is_loopback(a->ai_addr);
  }
  ::freeaddrinfo(list);
  return all;
}

Status check_exposure(const RunOptions& options) {
  // The host comes last, so a name lookup happens only when nothing else has settled the matter. A
  // certificate without a key passes here; tcp_security checks the pair afterwards.
  if (!options.tcp || !options.tls_cert.empty() || options.insecure_plaintext ||
      is_loopback_host(options.host)) {
    return Status();
  }
  return Status::error(
      KXRC_UNEXPECTED_ERROR,
      "refusing to listen on " + options.host +
          " without TLS: it is not a loopback address, so commands and "
          "messages would cross the network in plaintext; give --tls-cert "
          "FILE and --tls-key FILE, or --insecure-plaintext to listen in "
          "plaintext all the same");
}

Status check_tls_files(const std::string& cert, const std::string& key) {
  // The default options have TCP on and a loopback host, so check_exposure passes and only the
  // files are judged. The context built is discarded.
  RunOptions options;
  options.tls_cert = cert;
  options.tls_key = key;
  std::shared_ptr<const security::TlsContext> tls;
  return tcp_security(options, &tls);
}

Status tcp_security(const RunOptions& o,
                    std::shared_ptr<const security::TlsContext>* tls) {
  Status s = check_exposure(o);
  if (!s.ok() || !o.tcp) return s;
  settings::Settings files;
  files.tls_cert = o.tls_cert;
  files.tls_key = o.tls_key;
  s = settings::tls_complete(files);
  // Without a certificate the listener speaks plaintext and *tls is left untouched, so the caller
  // passes in a null pointer. It is likewise set only when the context could be made.
  if (!s.ok() || o.tls_cert.empty()) return s;
  std::unique_ptr<security::TlsContext> context;
  s = security::TlsContext::server(o.tls_cert, o.tls_key, &context);
  if (s.ok()) *tls = std::move(context);
  return s;
}

}  // namespace kx::qmgr
