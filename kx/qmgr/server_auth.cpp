// The server's side of AUTH_FIRST and AUTH_FINAL (authenticator.h): the
// SCRAM exchange of a TCP connection, each proof checked when the login
// guard allows (security/login_guard.h), its failures logged and slowed,
// and the CONN of a connection that did not authenticate refused.
#include <poll.h>

#include "security/audit.h"
#include "security/stream.h"
#include "server.h"

namespace kx::qmgr {
namespace {

// The reason a refused exchange is answered with: 2035 for a refusal,
// whatever else the SCRAM code or the store gave (2195) as it is.
int32_t reason_of(const Status& st) {
  return st.reason() == KXRC_NOT_AUTHORIZED ? KXRC_NOT_AUTHORIZED : st.reason();
}

}  // namespace

bool Server::hold(Connection& c, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return !stopping_;
  // The time the server makes a peer wait is not the peer's: its deadline
  // to complete the connect moves by as much.
  c.accepted += delay;
  // The wake descriptor becomes readable when the server stops; the
  // connection's socket reports its peer's hang-up.
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (stopping_) return false;
    if (left.count() <= 0) return true;
    pollfd watched[2] = {{wake_fd_, POLLIN, 0}, {c.fd, POLLRDHUP, 0}};
    if (::poll(watched, 2, static_cast<int>(left.count())) > 0) {
      // Only a hang-up (or an error) of the peer's shows: data it sends
      // meanwhile waits in the socket.
      if (watched[0].revents != 0 || watched[1].revents != 0) return false;
    }
  }
}

bool Server::check_proof(Connection& c, const std::string& message,
                         std::string* answer, Status* st,
                         std::chrono::milliseconds* delay) {
  security::LoginGuard& guard = auth_->guard();
  const std::string user = c.auth.scram->user();
  for (;;) {
    if (stopping_) return false;
    const security::LoginGuard::Checked checked = guard.try_check(
        c.peer_key, user,
        [&] { return c.auth.scram->final_message(message, answer); });
    if (checked.done) {
      *st = checked.result;
      *delay = checked.delay;
      return true;
    }
    // Another proof of this peer or this name failed a moment ago: this
    // one is checked when its delay is over, or after the next that is.
    // One whose peer has gone is not checked at all.
    if (!hold(c, checked.delay)) return false;
  }
}

bool Server::still_authenticated(Connection& c, const wire::Header& h) {
  if (auth_ == nullptr || !c.auth.authenticated) {
    // Limited per peer: a flood of these fills no log.
    log_limited(c.peer_key + " unauthenticated",
                security::audit_failed_authentication(
                    "", c.peer, "connect without authentication refused"),
                &kAuthenticationAudit);
    refuse_connect(c, h);
    return false;
  }
  for (;;) {
    const uint64_t seen = users_generation_.load();
    // The exchange just made read its row, unless users changed since.
    if (!c.auth.fresh || c.auth.users_seen != seen) {
      std::string why;
      if (!auth_->still_valid(&c.auth, &why)) {
        core_.audit_failed_authentication(c.auth.user, c.peer,
                                          "connect refused: " + why);
        refuse_connect(c, h);
        return false;
      }
      c.auth.users_seen = seen;
    }
    c.auth.fresh = false;
    HeldRights rights;
    rights.user = c.auth.user;
    rights.role = c.auth.role;
    rights.by_password = true;
    rights.verifier = c.auth.verifier;
    if (hold_rights(c, rights, seen)) return true;
  }
}

void Server::refuse_connect(Connection& c, const wire::Header& h) {
  wire::ConnReply reply;
  reply.version = h.version;  // its layout, and its frame's version
  reply.cc = KXCC_FAILED;
  reply.rc = KXRC_NOT_AUTHORIZED;
  (void)wire::send_frame(c.stream(), wire::encode(h.sequence, reply));
}

Status Server::start_exchange(Connection& c, const std::string& message,
                              std::string* answer) {
  // Before its row is read: a users change after this has it read again
  // at the CONN.
  c.auth.users_seen = users_generation_.load();
  Status st;
  security::scram::ChannelBinding binding;
  if (c.tls) {
    // The session under the exchange: the proof must be bound to it.
    st = static_cast<security::TlsStream&>(*c.tls).channel_binding(&binding);
  }
  c.auth.scram = auth_->start(&c.auth, binding);
  if (st.ok()) st = c.auth.scram->first_message(message, answer);
  return st;
}

bool Server::authenticate(Connection& c, const wire::Header& h,
                          const std::string& payload, bool* end) {
  if (!c.tcp || auth_ == nullptr || c.auth.authenticated) return false;
  const bool first =
      h.opcode == static_cast<uint16_t>(wire::Opcode::auth_first);
  if (first == (c.auth.scram != nullptr)) return false;  // out of order
  Status st;
  std::string answer;
  std::chrono::milliseconds delay{0};
  if (first) {
    wire::AuthClientFirst req;
    if (!wire::decode(payload, &req).ok()) return false;
    st = start_exchange(c, req.message, &answer);
    if (!st.ok()) delay = auth_->guard().failed_before_proof(c.peer_key);
  } else {
    wire::AuthClientFinal req;
    if (!wire::decode(payload, &req).ok()) return false;
    if (!check_proof(c, req.message, &answer, &st, &delay)) {
      *end = true;  // the server stops, or the peer has gone
      return true;
    }
    if (st.ok()) {
      c.auth.authenticated = true;
      c.auth.user = c.auth.scram->user();
      c.auth.fresh = true;
      c.auth.scram.reset();  // its keys are not needed any more
      logged_in(c);
    }
  }
  int32_t cc = KXCC_OK;
  int32_t rc = KXRC_NONE;
  if (!st.ok()) {
    cc = KXCC_FAILED;
    rc = reason_of(st);
    *end = true;
    const std::string& user = c.auth.scram->user();
    core_.audit_failed_authentication(user, c.peer,
                                      st.text() + "; answered after " +
                                          std::to_string(delay.count()) +
                                          " ms");
    (void)hold(c, delay);
  }
  std::string out =
      first ? wire::encode(h.sequence, wire::AuthServerFirst{cc, rc, answer})
            : wire::encode(h.sequence, wire::AuthServerFinal{cc, rc, answer});
  if (!wire::send_frame(c.stream(), out).ok()) *end = true;
  return true;
}

}  // namespace kx::qmgr
