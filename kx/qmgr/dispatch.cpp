// The queue manager's side of each message of wire/messages.def: one
// handler per message, called with its decoded request, which carries it
// out and leaves its reply (if any) in the exchange. handle_frame decodes a
// request by its opcode, calls its handler and sends the reply.
#include <algorithm>
#include <string>

#include "server.h"

namespace kx::qmgr {

bool Server::handle_frame(Connection& c, const wire::Header& h,
                          const std::string& payload, bool* end,
                          std::string* malformed) {
  if ((h.opcode & wire::kReplyBit) != 0) {
    *malformed = "a reply where a request belongs";
    return false;
  }
  const auto op = static_cast<wire::Opcode>(h.opcode);
  const bool auth =
      op == wire::Opcode::auth_first || op == wire::Opcode::auth_final;
  if (!auth && (op == wire::Opcode::conn) == c.session.connected) {
    *malformed = c.session.connected ? "a second connect" : "not connected";
    return false;
  }
  const security::PrincipalRef& principal = c.session.principal;
  if (c.session.connected && principal && principal->revoked()) {
    // Its rights ended (end_sessions_without_rights): nothing more runs
    // under them, not even its commit. The peer finds the connection
    // broken.
    *end = true;
    return true;
  }
  Exchange x{h, payload};
  if (!dispatch(c, &x, malformed)) return false;
  *end = x.end;
  if (x.reply.empty()) return true;  // answered already, or never
  if (h.version != wire::kVersion) wire::set_frame_version(&x.reply, h.version);
  if (!wire::send_frame(c.stream(), x.reply).ok()) *end = true;
  // A request the put claimed runs here, on this thread, its put answered.
  if (c.session.claimed_requests > 0) core_.run_claimed_requests(c.session);
  return true;
}

bool Server::dispatch(Connection& c, Exchange* x, std::string* malformed) {
  switch (static_cast<wire::Opcode>(x->header.opcode)) {
#define KX_MESSAGE(name, label, code, first_version, Request, Reply) \
  case wire::Opcode::name: {                                         \
    wire::Request req{};                                             \
    wire::set_version(&req, x->header.version);                      \
    const Status decoded =                                           \
        wire::decode_request<wire::Opcode::name>(x->payload, &req);  \
    if (!decoded.ok()) {                                             \
      *malformed = decoded.text();                                   \
      return false;                                                  \
    }                                                                \
    if (!handle_##name(c, req, x)) {                                 \
      *malformed = std::string(label) + " out of place";             \
      return false;                                                  \
    }                                                                \
    return true;                                                     \
  }
#include "wire/messages.def"
#undef KX_MESSAGE
  }
  *malformed = "unknown opcode";
  return false;
}

bool Server::handle_conn(Connection& c, const wire::ConnRequest& req,
                         Exchange* x) {
  Session& s = c.session;
  const wire::Header& h = x->header;
  if (c.pooled) leave_pool(c);
  // Each CONN is decided afresh, on a kept transport too: by who the
  // peer is, not by what the connection before it was. Over TCP that
  // is the user it authenticated as, as the users table has it now.
  if (c.tcp && !still_authenticated(c, h)) {
    x->end = true;
    return true;
  }
  Status refusal = identify(c);
  if (!refusal.ok()) {
    // Only a bindings peer is refused here: named by its login name.
    core_.audit_failed_authentication(c.peer_user, c.peer, refusal.text());
    wire::ConnReply refused;
    refused.version = h.version;
    refused.cc = KXCC_FAILED;
    refused.rc = KXRC_NOT_AUTHORIZED;
    x->end = true;
    x->reply = wire::encode(h.sequence, refused);
    return true;
  }
  wire::ConnReply reply =
      core_.connect(s, req, c.tcp ? c.auth.user : c.peer_user);
  reply.version = h.version;
  if (reply.cc == KXCC_FAILED) {
    x->end = true;
  } else if (h.version >= 3) {
    // Neither side is asked to beat more often than it is set to.
    reply.heartbeat_ms = static_cast<int32_t>(
        std::max<int64_t>(req.heartbeat_ms, limits_.heartbeat_ms));
    MutexLock lock(c.beat_mutex);
    c.heartbeat_ms = reply.heartbeat_ms;
  }
  x->reply = wire::encode(h.sequence, reply);
  return true;
}

bool Server::handle_disc(Connection& c, const wire::Empty&, Exchange* x) {
  core_.end_session(c.session, true);
  // An older client closes its transport after the DISC; a newer one
  // may send its next CONN on it (serve() decides whether it stays).
  x->end = x->header.version < wire::kFirstReusableVersion;
  // A transport that closes after it: the peer hangs up once answered,
  // and the watcher would wake for that hang-up, with nothing left to
  // wake.
  if (x->end) unwatch(c);
  x->reply = wire::encode_status(wire::Opcode::disc, x->header.sequence,
                                 wire::StatusReply{});
  return true;
}

bool Server::handle_open(Connection& c, const wire::OpenRequest& req,
                         Exchange* x) {
  const wire::OpenReply reply = core_.open(c.session, req);
  if (reply.cc == KXCC_FAILED) log_refused_open(c, req, reply.rc);
  x->reply = wire::encode(x->header.sequence, reply);
  return true;
}

bool Server::handle_close(Connection& c, const wire::CloseRequest& req,
                          Exchange* x) {
  x->reply = wire::encode_status(wire::Opcode::close, x->header.sequence,
                                 core_.close(c.session, req));
  return true;
}

bool Server::handle_put(Connection& c, const wire::PutRequest& req,
                        Exchange* x) {
  x->reply = wire::encode(x->header.sequence, core_.put(c.session, req));
  return true;
}

bool Server::handle_get(Connection& c, const wire::GetRequest& req,
                        Exchange* x) {
  wire::GetReply reply;
  std::string data;
  if (!waiting_get(c, req,
                   [&] { return core_.get(c.session, req, &reply, &data); })) {
    x->end = true;  // the peer is gone or was cut off: nothing to answer
    return true;
  }
  x->reply = wire::encode(x->header.sequence, reply);
  return true;
}

bool Server::handle_getp(Connection& c, const wire::GetAheadRequest& req,
                         Exchange* x) {
  wire::GetAheadReply reply;
  std::string data;
  if (!waiting_get(c, req.get, [&] {
        return core_.get(c.session, req.get, &reply.get, &data, &req,
                         &reply.ahead);
      })) {
    x->end = true;
    return true;
  }
  x->reply = wire::encode(x->header.sequence, reply);
  return true;
}

bool Server::handle_settle(Connection& c, const wire::SettleRequest& req,
                           Exchange*) {
  // No reply: the request it was sent in front of is answered.
  return core_.settle(c.session, req);
}

bool Server::handle_inq(Connection& c, const wire::InqRequest& req,
                        Exchange* x) {
  x->reply = wire::encode(x->header.sequence, core_.inquire(c.session, req));
  return true;
}

bool Server::handle_set(Connection& c, const wire::SetRequest& req,
                        Exchange* x) {
  x->reply = wire::encode_status(wire::Opcode::set, x->header.sequence,
                                 core_.set(c.session, req));
  return true;
}

bool Server::handle_cmit(Connection& c, const wire::Empty&, Exchange* x) {
  x->reply = wire::encode_status(wire::Opcode::cmit, x->header.sequence,
                                 core_.commit(c.session));
  return true;
}

bool Server::handle_back(Connection& c, const wire::Empty&, Exchange* x) {
  x->reply = wire::encode_status(wire::Opcode::back, x->header.sequence,
                                 core_.backout(c.session));
  return true;
}

bool Server::handle_auth_first(Connection& c, const wire::AuthClientFirst&,
                               Exchange* x) {
  return !c.session.connected &&
         authenticate(c, x->header, x->payload, &x->end);
}

bool Server::handle_auth_final(Connection& c, const wire::AuthClientFinal&,
                               Exchange* x) {
  return !c.session.connected &&
         authenticate(c, x->header, x->payload, &x->end);
}

bool Server::handle_heartbeat(Connection&, const wire::Empty&, Exchange*) {
  return false;  // only the queue manager sends them; the library answers
}

}  // namespace kx::qmgr
