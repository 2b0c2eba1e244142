// Why kxsc could not connect. KXCONN gives only a reason code; kxsc looks
// at what it can see itself to name the queue manager and where it was
// looked for: the address from KXSERVER or the connection table (client
// mode: common/connections.h), or the queue
// manager's directory under KX_HOME (bindings). In client mode a server
// that accepts connections is tried with TLS too: with a CA file (KX_TLS_CA, or
// tls-ca), the handshake's own reason (an untrusted certificate, a wrong host,
// a peer that does not speak TLS); without it, whether the server speaks TLS.
// Where the connection table gave several addresses, each is named with
// what a probe of it found, up to the one that answered. A
// client refused with 2035 is told which credentials it presented (user
// and where they came from, never the password) or that it found none, or,
// when the client library refused the server's SCRAM parameters (too few
// iterations, a salt or count other than the one seen last), that refusal:
// kxsc asks the server for them as the library does (AUTH_FIRST only; no
// proof is made) and checks them the same way.
#ifndef KX_TOOLS_KXSC_DIAGNOSE_H
#define KX_TOOLS_KXSC_DIAGNOSE_H

#include <cstdio>
#include <string>

#include "kx/kx.h"
#include "verbs.h"

namespace kxsc {

// How long the probe connect in client mode waits for an answer.
constexpr int kProbeSeconds = 5;

// A sentence (no "kxsc: ", no final period) saying why KXCONN to `qmgr`
// ("" for the default queue manager) failed with `reason`; "" when kxsc
// has nothing to add to the reason code.
std::string explain_client_failure(const std::string& qmgr, KXLONG reason);
std::string explain_bindings_failure(const std::string& qmgr, KXLONG reason);

// kxsc --connections: the connection table (common/connections.h), one
// line on `out` per address of every entry, "NAME ADDRESS STATE", STATE
// being "answers" (with a CA file: once its TLS handshake succeeds; in
// either case once a KXCONN through `verbs`, the client library's, to the
// entry's name there succeeds) or why not, after a first line naming the
// table. 0 when every address answers; 1 when one does not; 2 when there
// is no table or it cannot be read (then a message on standard error).
int check_connection_table(FILE* out, const Verbs& verbs);

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_DIAGNOSE_H
