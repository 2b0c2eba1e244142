#include "client_auth.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "common/address.h"
#include "security/credentials.h"
#include "security/known_servers.h"
#include "security/scram.h"
#include "wire/wire.h"

namespace kx::lib {
namespace {

// Salted passwords this process computed, while a LoginHold lives. Never
// destroyed: a connection may be made while the process exits.
security::scram::SaltedPasswordCache& cache() {
  static auto* c = new security::scram::SaltedPasswordCache();
  return *c;
}

// The holds of this process, and which process that is: one word, so that
// both change at once. A child made by fork() counts its own holds from
// zero; those it inherited are its parent's (~LoginHold).
std::atomic<uint64_t>& holds() {
  static auto* h = new std::atomic<uint64_t>(0);  // never destroyed
  return *h;
}

uint64_t holds_word(pid_t pid, uint32_t count) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | count;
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

// Where this client remembers the servers' parameters.
std::string known_file() {
  return security::known_servers_file(std::getenv("KX_KNOWN_SERVERS"),
                                      std::getenv("HOME"));
}

// After a login in which the server proved itself: remembers its salt and
// count when they are new here, saying so on standard error when they
// replace others (which the policy accepted). A file that cannot be
// written costs the memory, not the connection.
void remember(const security::scram::Client& client,
              const security::KnownParameters& known, const std::string& file,
              const std::string& host, int port, const std::string& user) {
  if (known.known && known.salt == client.salt() &&
      known.iterations == client.iterations()) {
    return;
  }
  if (known.known) {
    std::cerr << "kx: warning: the queue manager at "
              << address::display(host, std::to_string(port)) << " gave user "
              << user << " another salt or iteration count than before ("
              << known.where
              << "); taken as salt-change=accept or "
                 "KX_SCRAM_SALT_CHANGE=accept allows, and remembered\n";
  }
  (void)security::remember_parameters(file, host, port, user, client.salt(),
                                      client.iterations());
}

}  // namespace

LoginHold::LoginHold() : pid_(::getpid()) {
  uint64_t was = holds().load();
  uint64_t now;
  do {
    const bool ours = static_cast<pid_t>(was >> 32) == pid_;
    now = holds_word(pid_, ours ? static_cast<uint32_t>(was) + 1 : 1);
  } while (!holds().compare_exchange_weak(was, now));
}

LoginHold::~LoginHold() {
  // A hold inherited through fork() is let go without a word: the count
  // and the salted passwords are the parent's, and wiping them here would
  // take the cache's lock, which a thread of the parent may have held at
  // the fork (this runs in pool.h's fork handler). The child's copy of
  // that memory goes at its exec or exit.
  if (pid_ != ::getpid()) return;
  uint64_t was = holds().load();
  uint64_t now;
  do {
    if (static_cast<pid_t>(was >> 32) != pid_) return;
    now = holds_word(pid_, static_cast<uint32_t>(was) - 1);
  } while (!holds().compare_exchange_weak(was, now));
  if (static_cast<uint32_t>(now) == 0) cache().clear();
}

std::shared_ptr<LoginHold> hold_login_secrets() {
  return std::make_shared<LoginHold>();
}

namespace {

// What one login goes with: the credentials for the address, and what this
// client remembers of the queue manager there.
struct Login {
  std::string host;
  int port = 0;
  security::Credentials credentials;
  std::string known_file;
  security::KnownParameters known;
};

// KXRC_NONE with *found when there are credentials for the address or for
// the queue manager `qmgr` (and the known-servers file could be read),
// KXRC_NONE without when there are none, KXRC_NOT_AUTHORIZED when either
// source is refused.
KXLONG find_login(const std::string& host, const std::string& port,
                  const std::string& qmgr, Login* out, bool* found) {
  out->host = host;
  out->port = std::atoi(port.c_str());
  Status st = security::find_credentials(
      security::CredentialSources::from_environment(), host, out->port, qmgr,
      &out->credentials, found);
  if (!st.ok()) return KXRC_NOT_AUTHORIZED;
  if (!*found) return KXRC_NONE;
  out->known_file = known_file();
  st = security::find_known_parameters(out->known_file, host, out->port,
                                       out->credentials.user, &out->known);
  return st.ok() ? KXRC_NONE : KXRC_NOT_AUTHORIZED;
}

// The SCRAM client's settings for `login`; `login` must outlive the client.
security::scram::ClientSettings client_settings(
    const Login& login, const security::scram::ChannelBinding& binding) {
  security::scram::ClientSettings settings;
  settings.user = login.credentials.user;
  settings.password = &login.credentials.password;
  settings.cache = &cache();
  settings.binding = binding;
  settings.min_iterations = login.credentials.policy.min_iterations;
  if (!login.credentials.policy.accept_salt_change) {
    settings.check_parameters = [&login](std::string_view salt,
                                         int iterations) {
      return security::compare_with_known(login.known, login.host, login.port,
                                          login.credentials.user, salt,
                                          iterations);
    };
  }
  return settings;
}

// The frames of the exchange; the reason of authenticate.
KXLONG exchange(wire::Stream& stream, security::scram::Client& client,
                bool* worth_again) {
  bool closed = false;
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
  if (!client.final_message(server_first.message, &final_message.message)
           .ok()) {
    return KXRC_NOT_AUTHORIZED;
  }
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

}  // namespace

KXLONG authenticate(wire::Stream& stream,
                    const security::scram::ChannelBinding& binding,
                    const std::string& host, const std::string& port,
                    const std::string& qmgr, int64_t connect_ms,
                    bool* worth_again) {
  *worth_again = false;
  Login login;
  bool found = false;
  KXLONG rc = find_login(host, port, qmgr, &login, &found);
  if (rc != KXRC_NONE || !found) return rc;
  // Each answer is due within the connect's time limit, as the CONN's is.
  // A queue manager holds its answer to a peer that failed a moment ago
  // for as long as the throttle says: a peer that failed often enough to
  // be held longer gives up first (2059), and its next attempt is held
  // all the same.
  stream.set_receive_timeout(connect_ms);
  stream.set_send_timeout(connect_ms);
  security::scram::Client client(client_settings(login, binding));
  rc = exchange(stream, client, worth_again);
  if (rc == KXRC_NONE) {
    remember(client, login.known, login.known_file, host, login.port,
             login.credentials.user);
  }
  return rc;
}

}  // namespace kx::lib
