// Why a queue manager refused this client (2035), as kxsc's diagnosis
// works it out: from the credentials the client library would present
// (never the password itself), and from the server's SCRAM parameters,
// asked for as the library asks (AUTH_FIRST only; no proof is made) and
// checked as it checks them. Not for use outside the diagnosis.
//
// Thread-safety: reentrant; each probe uses its own socket.
#ifndef KX_TOOLS_KXSC_LOGIN_PROBE_H
#define KX_TOOLS_KXSC_LOGIN_PROBE_H

#include <string>

#include "common/address.h"

namespace kxsc {

// Why the queue manager at `server` (named in messages with `source`,
// where its address came from) refused this client: no credentials found
// (and where to put them), the library's refusal of the server's SCRAM
// parameters, or the user and where it came from, refused as unknown or
// with a wrong password. `by_name`: the address is a connection-table
// entry's, whose credentials are best given by the queue manager's name
// `qmgr`. Over TLS when KX_TLS_CA says so.
std::string credentials_problem(const kx::address::Server& server,
                                const std::string& source,
                                const std::string& qmgr, bool by_name);

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_LOGIN_PROBE_H
