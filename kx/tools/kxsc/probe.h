// The probes of kxsc's diagnosis in client mode: a connect of its own to a
// server's address, bounded by kProbeSeconds, and a TLS handshake on it,
// each said in a sentence that names the address. Not for use outside the
// diagnosis (diagnose.h is its interface).
//
// Thread-safety: reentrant; each probe uses its own socket.
#ifndef KX_TOOLS_KXSC_PROBE_H
#define KX_TOOLS_KXSC_PROBE_H

#include <netdb.h>

#include <string>

#include "common/address.h"
#include "common/connections.h"

namespace kxsc {

// The CA file a connection to a server uses, and how messages name it.
struct Trust {
  std::string ca;  // "" for none
  std::string label = "KX_TLS_CA";
};

// getaddrinfo for a TCP connect to `host` at the numeric `port`: 0 with
// *list to free with freeaddrinfo, else getaddrinfo's code.
int resolve(const std::string& host, const std::string& port, addrinfo** list);

// A connected probe socket to `a`, or -1 with errno set (ETIMEDOUT when
// nothing answered within kProbeSeconds). The socket does not block.
int connect_probe(const addrinfo& a);

// How a probe connect ended: 0 connected, otherwise the errno.
int probe_connect(const addrinfo& a);

// A TLS handshake with the server at `host` on the connected `fd`, with
// the CA file of `trust` ("": trusting no certificate): why it failed, or
// "".
std::string tls_failure(int fd, const Trust& trust, const std::string& host);

// What a probe of the server's address finds, as a sentence naming the
// address and `source`, where it came from: "nothing listening at ...",
// "no answer from ...", "cannot reach ...", or for a server that accepts
// connections why it did not answer ("" when it did). *answered (when
// given) says whether a connect succeeded.
std::string probe(const kx::address::Server& server, const std::string& source,
                  const Trust& trust, bool* answered = nullptr);

// Whether the address `a` answers, in a few words in *text: "answers"
// (with TLS: once the handshake succeeds with `trust`'s CA file), else why
// not.
bool address_answers(const kx::connections::Address& a, const Trust& trust,
                     std::string* text);

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_PROBE_H
