/*
 * Carries one SCRAM exchange over a connected socket. The client object produces each message,
 * round_trip sends it as a frame and decodes the answer, and that answer feeds the client's next
 * step. The first step that fails ends the exchange with false.
 */
#include "raw_auth.h"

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

}  // namespace

bool authenticate_raw(int fd, const std::string& user,
                      const std::string& password) {
  security::Secret secret(password);
  security::scram::ClientSettings settings;
  settings.user = user;
  settings.password = &secret;
  security::scram::Client client(std::move(settings));
  wire::FrameReader reader(fd);
  wire::AuthClientFirst first;
  wire::AuthServerFirst server_first;
  wire::AuthClientFinal final_message;
  wire::AuthServerFinal server_final;
  // The order of evaluation counts: each message is filled in before the encode to its right reads
  // it.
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
