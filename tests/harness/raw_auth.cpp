#include "raw_auth.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "security/base64.h"
#include "security/scram.h"
#include "security/secret.h"
#include "wire/wire.h"

namespace kx::test {
namespace {

template <typename Reply>
bool round_trip(int fd, wire::FrameReader& reader, const std::string& frame,
                wire::Opcode op, Reply* reply) {
  if (!wire::send_frame(fd, frame).ok()) return false;
  wire::Header h;
  std::string payload;
  // The payload is decoded only once the opcode is that of the request with the reply bit set; a
  // well-formed reply still fails unless its cc is KXCC_OK.
  return reader.read(&h, &payload).frame() &&
         h.opcode == (static_cast<uint16_t>(op) | wire::kReplyBit) &&
         wire::decode(payload, reply).ok() && reply->cc == KXCC_OK;
}

// One exchange of frames without the client's state machine: false when
// the answer is not a frame of `op`'s reply.
template <typename Reply>
bool answered(int fd, wire::FrameReader& reader, const std::string& frame,
              wire::Opcode op, Reply* reply) {
  if (!wire::send_frame(fd, frame).ok()) return false;
  wire::Header h;
  std::string payload;
  return reader.read(&h, &payload).frame() &&
         h.opcode == (static_cast<uint16_t>(op) | wire::kReplyBit) &&
         wire::decode(payload, reply).ok();
}

// The nonce ("r=...") of a server-first message; empty when it has none.
std::string server_nonce(const std::string& server_first) {
  if (server_first.rfind("r=", 0) != 0) return std::string();
  return server_first.substr(0, server_first.find(','));
}

}  // namespace

Guess guess_raw(int fd, const std::string& user, int timeout_ms) {
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  wire::FrameReader reader(fd);
  wire::AuthServerFirst server_first;
  if (!answered(fd, reader,
                wire::encode(1, wire::AuthClientFirst{"n,,n=" + user +
                                                      ",r=guessguessguess"}),
                wire::Opcode::auth_first, &server_first) ||
      server_first.cc != KXCC_OK) {
    return Guess::broken;
  }
  const std::string proof = security::base64_encode(std::string(32, '\0'));
  const std::string final_message =
      "c=biws," + server_nonce(server_first.message) + ",p=" + proof;
  wire::AuthServerFinal server_final;
  if (!answered(fd, reader,
                wire::encode(2, wire::AuthClientFinal{final_message}),
                wire::Opcode::auth_final, &server_final)) {
    return Guess::broken;
  }
  return server_final.cc == KXCC_FAILED &&
                 server_final.rc == KXRC_NOT_AUTHORIZED
             ? Guess::refused
             : Guess::broken;
}

bool authenticate_raw(int fd, const std::string& user,
                      const std::string& password) {
  security::Secret secret(password);
  security::scram::ClientSettings settings;
  settings.user = user;
  settings.password = &secret;
  static security::scram::SaltedPasswordCache cache;
  settings.cache = &cache;
  security::scram::Client client(std::move(settings));
  wire::FrameReader reader(fd);
  wire::AuthClientFirst first;
  wire::AuthServerFirst server_first;
  wire::AuthClientFinal final_message;
  wire::AuthServerFinal server_final;
  return client.first_message(&first.message).ok() &&
         round_trip(fd, reader, wire::encode(1, first),
                    wire::Opcode::auth_first, &server_first) &&
         client.final_message(server_first.message, &final_message.message)
             .ok() &&
         round_trip(fd, reader, wire::encode(2, final_message),
                    wire::Opcode::auth_final, &server_final) &&
         client.verify_server(server_final.message).ok();
}

}  // namespace kx::test
