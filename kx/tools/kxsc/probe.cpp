/*
 * Finds out what stands at a server's address by trying it: resolves the host, connects to its
 * addresses in turn and, where needed, attempts a TLS handshake on the one that accepts. probe
 * puts the outcome into a sentence for a diagnosis, address_answers into a verdict with a short
 * text. Both connect through connect_probe, which waits with a time limit and hands back an open
 * descriptor that its caller must close.
 */
#include "probe.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "diagnose.h"
#include "security/stream.h"

namespace kxsc {
namespace {

// Why a server that accepts connections at `a` did not answer: what TLS
// says when a CA file is given, or that it speaks TLS when none is.
std::string explain_answer(const addrinfo& a, const kx::address::Server& server,
                           const std::string& where, const Trust& trust) {
  // No queue-manager frame is sent here, so this wording fits only when the caller has already
  // failed to get an answer.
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
  // This matches the TLS library's own wording. Any other failure, such as a peer that does not
  // speak TLS, falls back to the plain sentence.
  if (failure.find("certificate verify failed") == std::string::npos) {
    return silent;
  }
  return where +
         " speaks TLS: set KX_TLS_CA to the file of the CA that issued its "
         "certificate";
}

// The errno of a connect in progress on `fd` once it ends, or ETIMEDOUT.
int finish_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  // poll is not restarted after a signal, even with SA_RESTART. Each new round waits the full time
  // again.
  do {
    n = ::poll(&p, 1, kProbeSeconds * 1000);
  } while (n < 0 && errno == EINTR);
  int result = 0;
  socklen_t length = sizeof result;
  // The socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
  // which, 0 meaning connected.
  if (n == 0) {
    result = ETIMEDOUT;
  } else if (n < 0 ||
             ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
    result = errno;
  }
  return result;
}

}  // namespace

int resolve(const std::string& host, const std::string& port, addrinfo** list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  *list = nullptr;
  return ::getaddrinfo(host.c_str(), port.c_str(), &hints, list);
}

int connect_probe(const addrinfo& a) {
  const int fd = ::socket(
      a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) return -1;  // errno says why
  int result = 0;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    result = errno;
    if (result == EINPROGRESS) result = finish_connect(fd);
  }
  if (result == 0) return fd;
  ::close(fd);
  // Set after close, which may change errno itself; callers read the reason from there.
  errno = result;
  return -1;
}

int probe_connect(const addrinfo& a) {
  const int fd = connect_probe(a);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Returns "" when the handshake succeeds. The descriptor stays the caller's to close, whatever the
// result.
std::string tls_failure(int fd, const Trust& trust, const std::string& host) {
  const std::string& ca = trust.ca;
  std::unique_ptr<kx::security::TlsContext> context;
  kx::Status st = ca.empty()
                      ? kx::security::TlsContext::client_trusting_none(&context)
                      : kx::security::TlsContext::client(ca, &context);
  if (!st.ok()) return trust.label + ": " + st.text();
  // Declared after the context, so that it is destroyed first.
  std::unique_ptr<kx::security::TlsStream> stream;
  st = kx::security::TlsStream::connect(*context, fd, host,
                                        kProbeSeconds * 1000, &stream);
  if (st.ok()) return "";
  return st.text() + (ca.empty() ? "" : " (" + trust.label + " " + ca + ")");
}

std::string probe(const kx::address::Server& server, const std::string& source,
                  const Trust& trust, bool* answered) {
  const std::string where = kx::address::display(server.host, server.port) +
                            (source.empty() ? "" : " " + source);
  addrinfo* list = nullptr;
  const int gai = resolve(server.host, server.port, &list);
  if (gai != 0) {
    return "cannot resolve host '" + server.host + "' " + source + ": " +
           (gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai));
  }
  // Stands if the list holds no address. Otherwise the last address tried decides: one refused and
  // then one timed out is reported as no answer in time.
  int result = ECONNREFUSED;
  std::string answer;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    result = probe_connect(*a);
    if (result != 0) continue;
    answer = explain_answer(*a, server, where, trust);
    break;
  }
  ::freeaddrinfo(list);
  // True means only that an address accepted a connection; the text returned still describes a
  // problem. A host that does not resolve returns earlier and leaves *answered as it was, so the
  // caller gives it a value first.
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

bool address_answers(const kx::connections::Address& a, const Trust& trust,
                     std::string* text) {
  addrinfo* list = nullptr;
  const int gai = resolve(a.host, a.port, &list);
  if (gai != 0) {
    *text = std::string("cannot resolve the host: ") +
            (gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai));
    return false;
  }
  int fd = -1;
  int result = ECONNREFUSED;
  // Stops at the first address that accepts and keeps that connection for the handshake, where
  // probe closes it and connects again.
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
  // Without a CA file no handshake is tried, and an accepted connection is enough to count as
  // answering.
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

}  // namespace kxsc
