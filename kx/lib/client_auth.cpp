#include "client_auth.h"

#include <cstdlib>

#include "security/credentials.h"
#include "security/scram.h"
#include "wire/wire.h"

namespace kx::lib {
namespace {

// Salted passwords this process computed. Never destroyed: a connection
// may be made while the process exits.
security::scram::SaltedPasswordCache& cache() {
  static auto* c = new security::scram::SaltedPasswordCache();
  return *c;
}

// Sends `frame` and reads the reply of `op` into *out. False when the
// peer closed (then *closed is set), failed, did not answer in time or
// sent something else.
template <typename Reply>
bool round_trip(wire::Stream& stream, wire::FrameReader& reader,
                wire::Opcode op, const std::string& frame, Reply* out,
                bool* closed) {
  *closed = false;
  if (!wire::send_frame(stream, frame).ok()) return false;
  wire::Header h;
  std::string payload;
  const wire::Received got = reader.read(&h, &payload);
  if (!got.frame()) {
    *closed = got.closed;
    return false;
  }
  return h.opcode == (static_cast<uint16_t>(op) | wire::kReplyBit) &&
         wire::decode(payload, out).ok();
}

}  // namespace

KXLONG authenticate(wire::Stream& stream,
                    const security::scram::ChannelBinding& binding,
                    const std::string& host, const std::string& port,
                    int64_t connect_ms, bool* worth_again) {
  *worth_again = false;
  security::Credentials credentials;
  bool found = false;
  Status st = security::find_credentials(
      security::CredentialSources::from_environment(), host,
      std::atoi(port.c_str()), &credentials, &found);
  if (!st.ok()) return KXRC_NOT_AUTHORIZED;
  if (!found) return KXRC_NONE;

  // Each answer is due within the connect's time limit, as the CONN's is.
  // A queue manager holds its answer to a peer that failed a moment ago
  // for as long as the throttle says: a peer that failed often enough to
  // be held longer gives up first (2059), and its next attempt is held
  // all the same.
  stream.set_receive_timeout(connect_ms);
  stream.set_send_timeout(connect_ms);
  bool closed = false;
  security::scram::ClientSettings settings;
  settings.user = credentials.user;
  settings.password = &credentials.password;
  settings.cache = &cache();
  settings.binding = binding;
  security::scram::Client client(std::move(settings));
  wire::FrameReader reader(&stream);

  wire::AuthClientFirst first;
  if (!client.first_message(&first.message).ok()) return KXRC_NOT_AUTHORIZED;
  wire::AuthServerFirst server_first;
  if (!round_trip(stream, reader, wire::Opcode::auth_first,
                  wire::encode(1, first), &server_first, &closed)) {
    return KXRC_Q_MGR_NOT_AVAILABLE;
  }
  if (server_first.cc == KXCC_FAILED) return server_first.rc;
  wire::AuthClientFinal final_message;
  st = client.final_message(server_first.message, &final_message.message);
  if (!st.ok()) return KXRC_NOT_AUTHORIZED;
  wire::AuthServerFinal server_final;
  if (!round_trip(stream, reader, wire::Opcode::auth_final,
                  wire::encode(2, final_message), &server_final, &closed)) {
    // PBKDF2 may have taken longer than the queue manager gives a peer to
    // connect (a slow machine, a memory checker), which then closed; the
    // salted password is cached now.
    *worth_again = closed;
    return KXRC_Q_MGR_NOT_AVAILABLE;
  }
  if (server_final.cc == KXCC_FAILED) return server_final.rc;
  // The queue manager proves it holds this user's verifier: a program that
  // took its port cannot pose as it.
  if (!client.verify_server(server_final.message).ok()) {
    return KXRC_NOT_AUTHORIZED;
  }
  return KXRC_NONE;
}

}  // namespace kx::lib
