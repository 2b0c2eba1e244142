// libkxclient's side of the SCRAM-SHA-256 exchange a TCP connection makes
// before its CONN (wire AUTH_FIRST and AUTH_FINAL), with the credentials
// security/credentials.h finds for the queue manager's address: KXUSER and
// KXPASSWORD, or the credentials file. Nothing of the package's calls
// changes: KXCONN still takes a queue-manager name only.
//
// The salted password is computed (PBKDF2) once per process and
// credentials and kept in a cache that holds no password
// (scram::SaltedPasswordCache); the password itself is held only for the
// exchange, in a Secret. The salted password is a login secret all the
// same: whoever reads it from the process's memory can log in as the user
// (it gives the SCRAM ClientKey) without knowing the password. So it is
// kept only while something of this process holds a LoginHold: a TCP
// transport that is logging in, a connection, or a transport kept for the
// next KXCONN (pool.h, at most KX_POOL_IDLE_TIMEOUT idle). When the last
// hold goes, every salted password is wiped (Secret, OPENSSL_cleanse), and
// the next login pays PBKDF2 again.
//
// Before any proof is made, the server's SCRAM parameters are checked: an
// iteration count below the credentials' floor (ParameterPolicy in
// security/credentials.h), or a salt or count other than the one this
// client saw last from that address for that user
// (security/known_servers.h), is refused with 2035. After a login in which
// the server proved itself, its salt and count are remembered.
//
// Thread-safety: reentrant; the cache is safe to share.
#ifndef KX_LIB_CLIENT_AUTH_H
#define KX_LIB_CLIENT_AUTH_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "kx/kx.h"
#include "security/scram.h"
#include "wire/wire.h"

namespace kx::lib {

// While one lives, the salted passwords this process computed are kept;
// when the last one is destroyed they are wiped (see above).
struct LoginHold {
  LoginHold();
  ~LoginHold();
  LoginHold(const LoginHold&) = delete;
  LoginHold& operator=(const LoginHold&) = delete;

 private:
  pid_t pid_;  // the process that made it
};
std::shared_ptr<LoginHold> hold_login_secrets();

// Authenticates the connection `stream` (a socket, or a TLS session over
// one) to the queue manager at
// host:port (as KXSERVER or the connection table named it), with the
// credentials for that address or else for the queue manager `qmgr` ("":
// by address only). 0 when the exchange succeeded, or when there are no
// credentials for either (the CONN then goes without,
// and the queue manager refuses it with 2035). Otherwise the reason KXCONN
// gives: KXRC_NOT_AUTHORIZED (credentials refused by the queue manager or
// unusable here, a server that does not prove it holds the user's
// verifier, SCRAM parameters refused before a proof as above),
// KXRC_Q_MGR_NOT_AVAILABLE (the peer closed, as an older queue
// manager closes on a version it does not speak, or did not answer an
// AUTH frame within `connect_ms`), or the queue manager's own reason.
//
// *worth_again is set when the queue manager went away after the salted
// password was computed: that can take longer than the queue manager lets
// a peer take to connect, and a second connection finds it cached.
// Over TLS, `binding` is the session's (the proof is bound to it); empty
// over plaintext.
KXLONG authenticate(wire::Stream& stream,
                    const security::scram::ChannelBinding& binding,
                    const std::string& host, const std::string& port,
                    const std::string& qmgr, int64_t connect_ms,
                    bool* worth_again);

}  // namespace kx::lib

#endif  // KX_LIB_CLIENT_AUTH_H
