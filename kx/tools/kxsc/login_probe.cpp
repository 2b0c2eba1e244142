#include "login_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "diagnose.h"
#include "probe.h"
#include "security/credentials.h"
#include "security/known_servers.h"
#include "security/scram.h"
#include "security/stream.h"
#include "wire/wire.h"

namespace kxsc {
namespace {

// The frames of the probe: AUTH_FIRST out, its answer in. False when the
// server did not answer one.
bool ask_parameters(kx::wire::Stream& stream, const std::string& first,
                    kx::wire::AuthServerFirst* out) {
  kx::wire::AuthClientFirst request{first};
  if (!kx::wire::send_frame(stream, kx::wire::encode(1, request)).ok()) {
    return false;
  }
  kx::wire::FrameReader reader(&stream);
  kx::wire::Header h;
  std::string payload;
  return reader.read(&h, &payload).frame() &&
         h.opcode == (static_cast<uint16_t>(kx::wire::Opcode::auth_first) |
                      kx::wire::kReplyBit) &&
         kx::wire::decode(payload, out).ok();
}

// The SCRAM exchange on `stream` as the client library starts it for
// `credentials`' user at `host` port `port`, stopped once the server's
// parameters are checked against `known`: the library's refusal, or "".
std::string scram_refusal(kx::wire::Stream& stream,
                          const kx::security::KnownParameters& known,
                          const std::string& host, int port,
                          const kx::security::Credentials& credentials) {
  kx::security::scram::ClientSettings settings;
  settings.user = credentials.user;
  settings.password = &credentials.password;
  settings.min_iterations = credentials.policy.min_iterations;
  const bool accept = credentials.policy.accept_salt_change;
  bool stopped = false;
  settings.check_parameters = [&](std::string_view salt, int iterations) {
    kx::Status st =
        accept ? kx::Status()
               : kx::security::compare_with_known(
                     known, host, port, credentials.user, salt, iterations);
    stopped = st.ok();
    // Stopped here either way: the probe never makes a proof.
    return st.ok() ? kx::Status::error(KXRC_NOT_AUTHORIZED, "") : st;
  };
  kx::security::scram::Client client(std::move(settings));
  std::string first, final_message;
  kx::wire::AuthServerFirst answer;
  std::string why;
  if (client.first_message(&first).ok() &&
      ask_parameters(stream, first, &answer) && answer.cc != KXCC_FAILED) {
    kx::Status st = client.final_message(answer.message, &final_message);
    if (!st.ok() && !stopped) why = st.text();
  }
  return why;
}

// Whether the client library refused the SCRAM parameters the server gives
// `credentials`' user: asked as the library asks (over TLS when KX_TLS_CA
// says so), checked as it checks them, and the exchange abandoned before
// anything is derived from the password. The library's refusal, or "".
std::string parameters_refused(const addrinfo& a,
                               const kx::address::Server& server,
                               const kx::security::Credentials& credentials) {
  const int port = std::atoi(server.port.c_str());
  kx::security::KnownParameters known;
  const kx::Status read = kx::security::find_known_parameters(
      kx::security::known_servers_file(std::getenv("KX_KNOWN_SERVERS"),
                                       std::getenv("HOME")),
      server.host, port, credentials.user, &known);
  if (!read.ok()) return read.text();
  const int fd = connect_probe(a);
  if (fd < 0) return "";
  // The probe's socket does not block; the frames below wait, bounded by
  // the receive timeout.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  kx::wire::SocketStream socket(fd);
  std::unique_ptr<kx::security::TlsStream> tls;
  const char* ca = std::getenv("KX_TLS_CA");
  std::unique_ptr<kx::security::TlsContext> context;
  if (ca != nullptr && *ca != '\0' &&
      (!kx::security::TlsContext::client(ca, &context).ok() ||
       !kx::security::TlsStream::connect(*context, fd, server.host,
                                         kProbeSeconds * 1000, &tls)
            .ok())) {
    ::close(fd);
    return "";
  }
  kx::wire::Stream& stream =
      tls ? *tls : static_cast<kx::wire::Stream&>(socket);
  stream.set_receive_timeout(kProbeSeconds * 1000);
  const std::string why =
      scram_refusal(stream, known, server.host, port, credentials);
  tls.reset();
  ::close(fd);
  return why;
}

// parameters_refused at the first address of `server` that connects.
std::string refusal_of_parameters(
    const kx::address::Server& server,
    const kx::security::Credentials& credentials) {
  addrinfo* list = nullptr;
  if (resolve(server.host, server.port, &list) != 0) return "";
  std::string why;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (probe_connect(*a) != 0) continue;
    why = parameters_refused(*a, server, credentials);
    break;
  }
  ::freeaddrinfo(list);
  return why;
}

}  // namespace

std::string credentials_problem(const kx::address::Server& server,
                                const std::string& source,
                                const std::string& qmgr, bool by_name) {
  const std::string where =
      kx::address::display(server.host, server.port) + " " + source;
  const kx::security::CredentialSources sources =
      kx::security::CredentialSources::from_environment();
  kx::security::Credentials credentials;
  bool found = false;
  const kx::Status st = kx::security::find_credentials(
      sources, server.host, std::atoi(server.port.c_str()), qmgr, &credentials,
      &found);
  if (!st.ok()) return st.text();
  if (!found) {
    const std::string file = kx::security::credentials_file(sources);
    const std::string first =
        by_name ? qmgr : kx::address::display(server.host, server.port);
    return "no credentials for " + where +
           ": set KXUSER and KXPASSWORD, or add a line \"" + first +
           " USER PASSWORD\" to " + (file.empty() ? "~/.kx/credentials" : file);
  }
  const std::string refused = refusal_of_parameters(server, credentials);
  if (!refused.empty()) return refused;
  return "the queue manager at " + where + " refused user '" +
         credentials.user + "' (from " + credentials.origin +
         "): unknown user or wrong password";
}

}  // namespace kxsc
