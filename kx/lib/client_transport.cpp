// Client connection: TCP to the queue manager's address
// (common/connections.h: KXSERVER, "host:port", IPv6 as "[addr]:port"; or
// the connection table's entry for the name, whose addresses are tried in
// order), by default the loopback address and kDefaultPort, authenticated
// before the CONN (client_auth.h).
//
// A host that is unreachable, or that vanishes, answers nothing at all:
// the connect is bounded by its own timeout, and keepalive probes with a
// user timeout break a connection whose peer has gone silent, whether it is
// idle, waiting in a get, or sending.
//
// When a CA file is given (KX_TLS_CA, or the entry's tls-ca), the
// connection is a TLS session: the queue manager's certificate must chain
// to one of its certificates and name the host of the address, or the
// connect fails with 2059. The handshake is bounded by what is left of the
// connect timeout.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "client_auth.h"
#include "common/address.h"
#include "common/connections.h"
#include "common/locks.h"
#include "common/users.h"
#include "security/stream.h"
#include "transport.h"
#include "wire/wire.h"

namespace kx::lib {
namespace {

using Clock = std::chrono::steady_clock;

// Connects without blocking and waits for the connect until `deadline`.
bool connect_by(int fd, const sockaddr* addr, socklen_t len,
                Clock::time_point deadline) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return false;
  if (rc != 0) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - Clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      int err = 0;
      socklen_t err_len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 ||
          err != 0) {
        return false;
      }
      break;
    }
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Every address of the host is tried within the one connect timeout.
int connect_tcp(const std::string& host, const std::string& port,
                int64_t timeout_ms) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) {
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect_by(fd, a->ai_addr, a->ai_addrlen, deadline)) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  return fd;
}

// What decides the transport besides the address: who this client is to
// the queue manager (its credentials may be found by the queue manager's
// name), and how it checks the queue manager.
std::string identity(const std::string& qmgr, const std::string& tls_ca) {
  // The uid too: the queue manager knows a loopback peer by the uid that
  // made the socket, which a process that changes its uid no longer is.
  std::string id = "\n" + std::to_string(::geteuid());
  for (const char* name : {"KXUSER", "KX_CREDENTIALS"}) {
    const char* value = std::getenv(name);
    id += '\n';
    if (value != nullptr) id += value;
  }
  return id + "\n" + tls_ca + "\n" + qmgr;
}

// True when `a` and `b` describe the same file with the same content, as
// far as its size and time of change tell.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The client context for the CA file `path`. A process that connects once
// per call reads the file once: the context is kept, and made again only
// when the file changes (another file, or new content). A program that
// walks a fleet whose entries name different CA files keeps one for each
// (a few: the oldest goes first).
std::shared_ptr<const security::TlsContext> tls_context(
    const std::string& path) {
  struct Context {
    std::string path;
    struct stat file = {};
    std::shared_ptr<const security::TlsContext> context;
  };
  struct Kept {
    kx::Mutex mutex;
    std::vector<Context> contexts GUARDED_BY(mutex);
  };
  constexpr size_t kMostContexts = 8;
  static Kept* kept = new Kept;  // never destroyed: used until exit
  struct stat now;
  if (::stat(path.c_str(), &now) != 0) return nullptr;
  kx::MutexLock lock(kept->mutex);
  std::vector<Context>& contexts = kept->contexts;
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (contexts[i].path != path) continue;
    if (same_file(contexts[i].file, now)) return contexts[i].context;
    contexts.erase(contexts.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  std::unique_ptr<security::TlsContext> made;
  if (!security::TlsContext::client(path, &made).ok()) return nullptr;
  if (contexts.size() >= kMostContexts) contexts.erase(contexts.begin());
  contexts.push_back(Context{path, now, std::move(made)});
  return contexts.back().context;
}

// The client's TLS handshake on `fd` with the queue manager at `host`, when
// the CA file `ca` asks for TLS: ok without one, or with *out holding the
// session.
// Fails when the CA file cannot be used, the handshake fails, or the
// certificate is not trusted or not for `host`.
// *binding receives the session's channel binding, for the exchange to
// bind its proof to this session.
Status start_tls(int fd, const std::string& host, const std::string& ca,
                 int64_t timeout_ms, std::unique_ptr<wire::Stream>* out,
                 security::scram::ChannelBinding* binding) {
  if (ca.empty()) return Status();
  std::shared_ptr<const security::TlsContext> context = tls_context(ca);
  if (!context) {
    return Status::error(KXRC_Q_MGR_NOT_AVAILABLE, "unusable CA file");
  }
  std::unique_ptr<security::TlsStream> stream;
  Status st = security::TlsStream::connect(
      *context, fd, host, static_cast<int>(timeout_ms < 1 ? 1 : timeout_ms),
      &stream);
  if (st.ok()) st = stream->channel_binding(binding);
  if (st.ok()) *out = std::move(stream);
  return st;
}

}  // namespace

Transport find_transport(const std::string& name) {
  Transport t;
  connections::Route route = connections::route(name, address::kDefaultPort);
  if (!route.valid) {
    t.rc = KXRC_Q_MGR_NOT_AVAILABLE;
    return t;
  }
  t.timeouts = Timeouts::from_environment();
  t.qmgr = name;
  t.user = users::name_of(getuid());
  t.tls_ca = route.tls_ca;
  const std::string id = identity(name, t.tls_ca);
  for (const connections::Address& a : route.addresses) {
    t.keys.push_back(a.host + "\n" + a.port + id);
  }
  t.addresses = std::move(route.addresses);
  t.host = t.addresses.front().host;
  t.port = t.addresses.front().port;
  t.key = t.keys.front();
  return t;
}

namespace {

// Connects to t->host and t->port, puts TLS under the connection where a
// CA file asks for it, and authenticates. *worth_again as authenticate's;
// *unreachable when no connection could be made at all.
void connect_once(Transport* t, bool* worth_again, bool* unreachable) {
  *worth_again = false;
  *unreachable = false;
  const Clock::time_point start = Clock::now();
  t->fd = connect_tcp(t->host, t->port, t->timeouts.connect_ms);
  if (t->fd < 0) {
    t->rc = KXRC_Q_MGR_NOT_AVAILABLE;
    *unreachable = true;
    return;
  }
  wire::prepare_socket(t->fd, true);
  wire::set_dead_peer_timeout(t->fd, t->timeouts.dead_peer_ms);
  const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                            Clock::now() - start)
                            .count();
  security::scram::ChannelBinding binding;
  if (!start_tls(t->fd, t->host, t->tls_ca, t->timeouts.connect_ms - spent,
                 &t->tls, &binding)
           .ok()) {
    // Nobody this process can trust answers at that address.
    ::close(t->fd);
    t->fd = -1;
    t->rc = KXRC_Q_MGR_NOT_AVAILABLE;
    return;
  }
  // The exchange goes inside TLS where there is TLS.
  wire::SocketStream socket(t->fd);
  t->rc = authenticate(t->tls ? *t->tls : static_cast<wire::Stream&>(socket),
                       binding, t->host, t->port, t->qmgr,
                       t->timeouts.connect_ms, worth_again);
  if (t->rc != KXRC_NONE) {
    t->tls.reset();
    ::close(t->fd);
    t->fd = -1;
  }
}

}  // namespace

void open_transport(Transport* t) {
  // Held across the attempts: a second one finds the salted password that
  // the first computed. A transport that opened keeps it until it closes.
  std::shared_ptr<LoginHold> hold = hold_login_secrets();
  for (size_t i = 0; i < t->addresses.size(); ++i) {
    t->host = t->addresses[i].host;
    t->port = t->addresses[i].port;
    t->key = t->keys[i];
    bool worth_again = false;
    bool unreachable = false;
    connect_once(t, &worth_again, &unreachable);
    if (t->fd < 0 && worth_again) {
      connect_once(t, &worth_again, &unreachable);
    }
    if (t->fd >= 0) t->login = std::move(hold);
    // Only an address that cannot be reached passes the call to the next:
    // a queue manager that answers, even to refuse, is the one it meant.
    if (t->fd >= 0 || !unreachable) return;
  }
}

}  // namespace kx::lib
