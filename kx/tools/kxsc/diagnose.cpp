#include "diagnose.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/address.h"
#include "common/connections.h"
#include "common/names.h"
#include "common/paths.h"
#include "common/users.h"
#include "security/credentials.h"
#include "security/known_servers.h"
#include "security/scram.h"
#include "security/stream.h"
#include "verbs.h"
#include "wire/unix_socket.h"
#include "wire/wire.h"

namespace kxsc {
namespace {

// Sets the variable `name` to `value` ("": unsets it) for as long as it
// lives, then puts it back.
class Setting {
 public:
  Setting(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~Setting() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// A connected probe socket to `a`, or -1 with errno set (ETIMEDOUT when
// nothing answered within kProbeSeconds).
int connect_probe(const addrinfo& a) {
  const int fd = ::socket(
      a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) return -1;  // errno says why
  int result = 0;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    result = errno;
    if (result == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, kProbeSeconds * 1000);
      } while (n < 0 && errno == EINTR);
      socklen_t length = sizeof result;
      if (n == 0) {
        result = ETIMEDOUT;
      } else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result,
                                       &length) != 0) {
        result = errno;
      }
    }
  }
  if (result == 0) return fd;
  ::close(fd);
  errno = result;
  return -1;
}

// How a probe connect ended: 0 connected, otherwise the errno.
int probe_connect(const addrinfo& a) {
  const int fd = connect_probe(a);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// The CA file a connection to a server uses, and how messages name it.
struct Trust {
  std::string ca;  // "" for none
  std::string label = "KX_TLS_CA";
};

// A TLS handshake with the server at `host` on the connected `fd`, with
// the CA file of `trust` ("": trusting no certificate): why it failed, or
// "".
std::string tls_failure(int fd, const Trust& trust, const std::string& host) {
  const std::string& ca = trust.ca;
  std::unique_ptr<kx::security::TlsContext> context;
  kx::Status st = ca.empty()
                      ? kx::security::TlsContext::client_trusting_none(&context)
                      : kx::security::TlsContext::client(ca, &context);
  if (!st.ok()) return trust.label + ": " + st.text();
  std::unique_ptr<kx::security::TlsStream> stream;
  st = kx::security::TlsStream::connect(*context, fd, host,
                                        kProbeSeconds * 1000, &stream);
  if (st.ok()) return "";
  return st.text() + (ca.empty() ? "" : " (" + trust.label + " " + ca + ")");
}

// Why a server that accepts connections at `a` did not answer: what TLS
// says when a CA file is given, or that it speaks TLS when none is.
std::string explain_answer(const addrinfo& a, const kx::address::Server& server,
                           const std::string& where, const Trust& trust) {
  const std::string silent =
      where + " accepts connections but did not answer as a queue manager";
  const int fd = connect_probe(a);
  if (fd < 0) return silent;
  const bool tls = !trust.ca.empty();
  // Without a CA file, a handshake that trusts nothing fails at the
  // certificate only when the server speaks TLS.
  const std::string failure = tls_failure(fd, trust, server.host);
  ::close(fd);
  if (tls) return failure.empty() ? silent : failure;
  if (failure.find("certificate verify failed") == std::string::npos) {
    return silent;
  }
  return where +
         " speaks TLS: set KX_TLS_CA to the file of the CA that issued its "
         "certificate";
}

// What a probe of the server's address finds, as a sentence naming the
// address and `source`, where it came from.
std::string probe(const kx::address::Server& server, const std::string& source,
                  const Trust& trust, bool* answered = nullptr) {
  const std::string where = kx::address::display(server.host, server.port) +
                            (source.empty() ? "" : " " + source);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int gai =
      ::getaddrinfo(server.host.c_str(), server.port.c_str(), &hints, &list);
  if (gai != 0) {
    return "cannot resolve host '" + server.host + "' " + source + ": " +
           (gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai));
  }
  int result = ECONNREFUSED;
  std::string answer;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    result = probe_connect(*a);
    if (result != 0) continue;
    answer = explain_answer(*a, server, where, trust);
    break;
  }
  ::freeaddrinfo(list);
  if (answered != nullptr) *answered = result == 0;
  switch (result) {
    case 0:
      return answer;
    case ECONNREFUSED:
      return "nothing listening at " + where;
    case ETIMEDOUT:
      return "no answer from " + where + " within " +
             std::to_string(kProbeSeconds) + " seconds";
    default:
      return "cannot reach " + where + ": " + std::strerror(result);
  }
}

// The errno of a connect to the socket in `dir` (0 when it connected).
int probe_socket(const std::string& dir) {
  int err = 0;
  const int fd = kx::wire::connect_unix(dir, kx::paths::kSocketFile, 0, &err);
  if (fd >= 0) ::close(fd);
  return err;
}

// A refusal to reach `path`, named where it happens: the first directory
// on the way that this user may not search, else `path` itself, with its
// owner ("permission denied: /var/lib/kx/qmgrs (owned by kx)").
std::string permission_denied(const std::string& path) {
  std::string blocker = path;
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::access(dir.c_str(), X_OK) != 0) {
      blocker = dir;
      break;
    }
  }
  std::string text = "permission denied: " + blocker;
  struct stat st;
  if (::lstat(blocker.c_str(), &st) == 0) {
    text += " (owned by " + kx::users::name_of(st.st_uid) + ")";
  }
  return text;
}

// The frames of the probe: AUTH_FIRST out, its answer in. False when the
// server did not answer one.
bool ask_parameters(kx::wire::Stream& stream, const std::string& first,
                    kx::wire::AuthServerFirst* out) {
  kx::wire::AuthClientFirst request{first};
  if (!kx::wire::send_frame(stream, kx::wire::encode(1, request)).ok()) {
    return false;
  }
  kx::wire::FrameReader reader(&stream);
  kx::wire::Header h;
  std::string payload;
  return reader.read(&h, &payload).frame() &&
         h.opcode == (static_cast<uint16_t>(kx::wire::Opcode::auth_first) |
                      kx::wire::kReplyBit) &&
         kx::wire::decode(payload, out).ok();
}

// Whether the client library refused the SCRAM parameters the server gives
// `credentials`' user: asked as the library asks (over TLS when KX_TLS_CA
// says so), checked as it checks them, and the exchange abandoned before
// anything is derived from the password. The library's refusal, or "".
std::string parameters_refused(const addrinfo& a,
                               const kx::address::Server& server,
                               const kx::security::Credentials& credentials) {
  const int port = std::atoi(server.port.c_str());
  kx::security::KnownParameters known;
  const kx::Status read = kx::security::find_known_parameters(
      kx::security::known_servers_file(std::getenv("KX_KNOWN_SERVERS"),
                                       std::getenv("HOME")),
      server.host, port, credentials.user, &known);
  if (!read.ok()) return read.text();
  const int fd = connect_probe(a);
  if (fd < 0) return "";
  // The probe's socket does not block; the frames below wait, bounded by
  // the receive timeout.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  kx::wire::SocketStream socket(fd);
  std::unique_ptr<kx::security::TlsStream> tls;
  const char* ca = std::getenv("KX_TLS_CA");
  std::unique_ptr<kx::security::TlsContext> context;
  if (ca != nullptr && *ca != '\0' &&
      (!kx::security::TlsContext::client(ca, &context).ok() ||
       !kx::security::TlsStream::connect(*context, fd, server.host,
                                         kProbeSeconds * 1000, &tls)
            .ok())) {
    ::close(fd);
    return "";
  }
  kx::wire::Stream& stream =
      tls ? *tls : static_cast<kx::wire::Stream&>(socket);
  stream.set_receive_timeout(kProbeSeconds * 1000);
  kx::security::scram::ClientSettings settings;
  settings.user = credentials.user;
  settings.password = &credentials.password;
  settings.min_iterations = credentials.policy.min_iterations;
  const bool accept = credentials.policy.accept_salt_change;
  bool stopped = false;
  settings.check_parameters = [&](std::string_view salt, int iterations) {
    kx::Status st = accept ? kx::Status()
                           : kx::security::compare_with_known(
                                 known, server.host, port, credentials.user,
                                 salt, iterations);
    stopped = st.ok();
    // Stopped here either way: the probe never makes a proof.
    return st.ok() ? kx::Status::error(KXRC_NOT_AUTHORIZED, "") : st;
  };
  kx::security::scram::Client client(std::move(settings));
  std::string first, final_message;
  kx::wire::AuthServerFirst answer;
  std::string why;
  if (client.first_message(&first).ok() &&
      ask_parameters(stream, first, &answer) && answer.cc != KXCC_FAILED) {
    kx::Status st = client.final_message(answer.message, &final_message);
    if (!st.ok() && !stopped) why = st.text();
  }
  tls.reset();
  ::close(fd);
  return why;
}

// parameters_refused at the first address of `server` that connects.
std::string refusal_of_parameters(
    const kx::address::Server& server,
    const kx::security::Credentials& credentials) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(server.host.c_str(), server.port.c_str(), &hints, &list) !=
      0) {
    return "";
  }
  std::string why;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (probe_connect(*a) != 0) continue;
    why = parameters_refused(*a, server, credentials);
    break;
  }
  ::freeaddrinfo(list);
  return why;
}

// Why the queue manager at `server` refused this client (2035), from the
// credentials it would have presented: never the password itself.
// `by_name`: the address is a connection-table entry's, whose credentials
// are best given by the queue manager's name.
std::string credentials_problem(const kx::address::Server& server,
                                const std::string& source,
                                const std::string& qmgr, bool by_name) {
  const std::string where =
      kx::address::display(server.host, server.port) + " " + source;
  const kx::security::CredentialSources sources =
      kx::security::CredentialSources::from_environment();
  kx::security::Credentials credentials;
  bool found = false;
  const kx::Status st = kx::security::find_credentials(
      sources, server.host, std::atoi(server.port.c_str()), qmgr, &credentials,
      &found);
  if (!st.ok()) return st.text();
  if (!found) {
    const std::string file = kx::security::credentials_file(sources);
    const std::string first =
        by_name ? qmgr : kx::address::display(server.host, server.port);
    return "no credentials for " + where +
           ": set KXUSER and KXPASSWORD, or add a line \"" + first +
           " USER PASSWORD\" to " + (file.empty() ? "~/.kx/credentials" : file);
  }
  const std::string refused = refusal_of_parameters(server, credentials);
  if (!refused.empty()) return refused;
  return "the queue manager at " + where + " refused user '" +
         credentials.user + "' (from " + credentials.origin +
         "): unknown user or wrong password";
}

}  // namespace

namespace {

kx::address::Server server_at(const kx::connections::Address& a) {
  kx::address::Server server;
  server.host = a.host;
  server.port = a.port;
  return server;
}

Trust trust_of(const kx::connections::Route& route) {
  Trust trust;
  trust.ca = route.tls_ca;
  if (route.from_table && !route.tls_ca.empty()) trust.label = "tls-ca";
  return trust;
}

// Why no address of a connection-table entry with several served `qmgr`
// for `reason`: each address probed in order up to the first that
// answers, which is the one KXCONN stopped at.
std::string explain_entry(const std::string& qmgr, KXLONG reason,
                          const kx::connections::Route& route) {
  const Trust trust = trust_of(route);
  std::string tried;
  for (const kx::connections::Address& a : route.addresses) {
    const kx::address::Server server = server_at(a);
    const std::string where = kx::address::display(a.host, a.port);
    bool answered = false;
    const std::string found = probe(server, "", trust, &answered);
    if (answered) {
      const std::string before =
          tried.empty() ? "" : " (before it: " + tried + ")";
      if (reason == KXRC_Q_MGR_NAME_ERROR) {
        return "the queue manager at " + where + " " + route.source +
               " is not named '" + qmgr +
               "': refused there, the addresses after it not tried" + before;
      }
      if (reason == KXRC_NOT_AUTHORIZED) {
        // The probe of the login speaks TLS as the entry says.
        const Setting ca("KX_TLS_CA", trust.ca);
        return credentials_problem(server, route.source, qmgr, true) + before;
      }
      return (found.empty() ? where + " answered" : found) + before;
    }
    tried += (tried.empty() ? "" : "; ") + found;
  }
  return "no address of queue manager '" + qmgr + "' " + route.source +
         " could be reached: " + tried;
}

}  // namespace

std::string explain_client_failure(const std::string& qmgr, KXLONG reason) {
  const kx::address::Server environment =
      kx::address::server_address(kx::address::kDefaultPort);
  if (!environment.valid) {
    return "KXSERVER '" + environment.setting +
           "' is not host:port (an IPv6 address as [address]:port)";
  }
  const kx::connections::Route route =
      kx::connections::route(qmgr, kx::address::kDefaultPort);
  if (!route.valid) return route.error;
  if (route.addresses.size() > 1) return explain_entry(qmgr, reason, route);
  const kx::address::Server server = server_at(route.addresses.front());
  const std::string& source = route.source;
  if (reason == KXRC_Q_MGR_NAME_ERROR && !qmgr.empty()) {
    return "the queue manager at " +
           kx::address::display(server.host, server.port) + " " + source +
           " is not named '" + qmgr + "'";
  }
  if (reason == KXRC_Q_MGR_NOT_AVAILABLE || reason == KXRC_CONNECTION_BROKEN) {
    return probe(server, source, trust_of(route));
  }
  if (reason == KXRC_NOT_AUTHORIZED) {
    const Setting ca("KX_TLS_CA", route.tls_ca);
    return credentials_problem(server, source, qmgr,
                               route.from_table && !qmgr.empty());
  }
  return "";
}

namespace {

// Whether the address `a` answers, in a few words: "answers" (with TLS:
// once the handshake succeeds with `trust`'s CA file), else why not.
bool address_answers(const kx::connections::Address& a, const Trust& trust,
                     std::string* text) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &list);
  if (gai != 0) {
    *text = std::string("cannot resolve the host: ") +
            (gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai));
    return false;
  }
  int fd = -1;
  int result = ECONNREFUSED;
  for (addrinfo* p = list; p != nullptr && fd < 0; p = p->ai_next) {
    fd = connect_probe(*p);
    if (fd < 0) result = errno;
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    *text =
        result == ECONNREFUSED ? "nothing listening"
        : result == ETIMEDOUT
            ? "no answer within " + std::to_string(kProbeSeconds) + " seconds"
            : std::string("cannot be reached: ") + std::strerror(result);
    return false;
  }
  const std::string failure =
      trust.ca.empty() ? "" : tls_failure(fd, trust, a.host);
  ::close(fd);
  if (!failure.empty()) {
    *text = "accepts connections, but TLS fails: " + failure;
    return false;
  }
  *text = trust.ca.empty()
              ? "answers"
              : "answers (TLS, " + trust.label + " " + trust.ca + ")";
  return true;
}

// What KXCONN to `name` at the address `a` gives, with the credentials a
// program would present there: "" when it connects, else what is wrong.
std::string connect_failure(const Verbs& verbs, const std::string& name,
                            const kx::connections::Address& a,
                            const Trust& trust) {
  const Setting server("KXSERVER", kx::address::display(a.host, a.port));
  const Setting ca("KX_TLS_CA", trust.ca);
  KXCHAR field[KX_NAME_LENGTH];
  kx::names::to_field(name, field, KX_NAME_LENGTH, ' ');
  KXLONG hconn = 0, cc = 0, rc = 0;
  verbs.conn(field, &hconn, &cc, &rc);
  if (cc != KXCC_FAILED) {
    KXLONG dcc = 0, drc = 0;
    verbs.disc(&hconn, &dcc, &drc);
    return "";
  }
  switch (rc) {
    case KXRC_Q_MGR_NAME_ERROR:
      return "a queue manager of another name answers (2058)";
    case KXRC_NOT_AUTHORIZED:
      return "the queue manager refuses this client's credentials (2035)";
    case KXRC_Q_MGR_QUIESCING:
      return "the queue manager is stopping (2161)";
    default:
      return "KXCONN gives reason " + std::to_string(rc);
  }
}

// One line per address of `e`; false when one does not answer as `e`'s
// queue manager.
bool check_entry(FILE* out, const Verbs& verbs,
                 const kx::connections::Entry& e) {
  Trust trust;
  const char* ca = std::getenv("KX_TLS_CA");
  if (ca != nullptr) trust.ca = ca;
  if (!e.tls_ca.empty()) trust = Trust{e.tls_ca, "tls-ca"};
  bool all = true;
  for (const kx::connections::Address& a : e.addresses) {
    std::string text;
    bool answers = address_answers(a, trust, &text);
    if (answers) {
      const std::string failure = connect_failure(verbs, e.name, a, trust);
      if (!failure.empty()) {
        text = "accepts connections, but " + failure;
        answers = false;
      }
    }
    all = all && answers;
    std::fprintf(out, "%s %s %s\n", e.name.c_str(),
                 kx::address::display(a.host, a.port).c_str(), text.c_str());
  }
  return all;
}

}  // namespace

int check_connection_table(FILE* out, const Verbs& verbs) {
  kx::connections::Table table;
  const kx::Status st = kx::connections::read_table(&table);
  if (!st.ok()) {
    std::fprintf(stderr, "kxsc: %s.\n", st.text().c_str());
    return 2;
  }
  if (table.path.empty()) {
    std::fprintf(stderr,
                 "kxsc: no connection table: set KX_CONNECTIONS, or write "
                 "~/.kx/connections or %s.\n",
                 kx::connections::kSystemTable);
    return 2;
  }
  std::fprintf(out, "Connection table %s: %zu %s.\n", table.path.c_str(),
               table.entries.size(),
               table.entries.size() == 1 ? "entry" : "entries");
  const char* server = std::getenv("KXSERVER");
  if (server != nullptr && *server != '\0') {
    std::fprintf(stderr,
                 "kxsc: KXSERVER is set (%s): clients go there, not to the "
                 "table's addresses.\n",
                 server);
  }
  int status = 0;
  for (const kx::connections::Entry& e : table.entries) {
    if (!check_entry(out, verbs, e)) status = 1;
  }
  return status;
}

std::string explain_bindings_failure(const std::string& qmgr, KXLONG reason) {
  const std::string name = qmgr.empty() ? kx::paths::default_qmgr() : qmgr;
  if (name.empty()) {
    return "no queue manager named and no default set (" +
           kx::paths::default_file() + ")";
  }
  // The bindings give 2035 when a directory on the way, or the socket, is
  // closed to this user.
  if (reason != KXRC_Q_MGR_NAME_ERROR && reason != KXRC_Q_MGR_NOT_AVAILABLE &&
      reason != KXRC_NOT_AUTHORIZED) {
    return "";
  }
  const std::string dir = kx::paths::qmgr_dir(name);
  struct stat st;
  if (reason == KXRC_Q_MGR_NOT_AVAILABLE) {
    // The library's own check, which refused before connecting.
    const kx::Status trusted = kx::paths::check_home_dirs(name, true);
    if (!trusted.ok()) return trusted.text();
  }
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return "queue manager '" + name + "' is unknown: no directory " + dir;
    }
    if (errno == EACCES) return permission_denied(dir);
    return "queue manager '" + name + "': " + dir + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return "queue manager '" + name + "' is unknown: " + dir +
           " is not a directory";
  }
  const int result = probe_socket(dir);
  if (result == ECONNREFUSED || result == ENOENT) {
    return "queue manager '" + name + "' is not running (directory " + dir +
           ")";
  }
  if (result == EACCES || result == EPERM) {
    return permission_denied(dir + "/" + kx::paths::kSocketFile);
  }
  if (result == 0) return "";
  return "queue manager '" + name + "': " + dir + "/" + kx::paths::kSocketFile +
         ": " + std::strerror(result);
}

}  // namespace kxsc
