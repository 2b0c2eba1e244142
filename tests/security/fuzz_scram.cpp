// Fuzz target: any bytes as the SCRAM messages a peer sends, and as the
// stored forms the queue manager reads back. The first byte picks what is
// fed; the rest is split at newlines into messages. Nothing may crash, a
// server's refusal is always an "e=" message, and whatever decodes must
// encode back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "security/base64.h"
#include "security/credentials.h"
#include "security/scram.h"
#include "security/users_table.h"

namespace {

using namespace kx::security;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

const scram::Verifier& alice() {
  static const scram::Verifier v = [] {
    scram::Verifier out;
    if (!scram::derive_verifier(Secret("pencil"), "saltsaltsalt",
                                scram::kMinIterations, &out)
             .ok()) {
      std::abort();
    }
    return out;
  }();
  return v;
}

void as_server(const std::vector<std::string>& messages) {
  static const Secret key(std::string(scram::kMinUnknownUserKeySize, 'k'));
  scram::ServerSettings settings;
  settings.lookup = [](const std::string& user, scram::Verifier* out) {
    if (user != "alice") return scram::Lookup::unknown;
    *out = alice();
    return scram::Lookup::found;
  };
  settings.unknown_user_key = &key;
  settings.unknown_user_iterations = scram::kMinIterations;
  settings.nonce_for_test = "S";
  scram::Server server(std::move(settings));
  std::string out;
  kx::Status st = server.first_message(messages[0], &out);
  if (!st.ok()) {
    if (out.rfind("e=", 0) != 0) std::abort();
    return;
  }
  if (messages.size() < 2) return;
  st = server.final_message(messages[1], &out);
  if (!st.ok() && out.rfind("e=", 0) != 0) std::abort();
  if (st.ok() != server.authenticated()) std::abort();
}

void as_client(const std::vector<std::string>& messages) {
  static scram::SaltedPasswordCache cache;
  Secret password("pencil");
  scram::ClientSettings settings;
  settings.user = "alice";
  settings.password = &password;
  settings.min_iterations = scram::kMinIterations;  // as the server's
  settings.cache = &cache;  // PBKDF2 once per salt, not per input
  settings.nonce_for_test = "C";
  scram::Client client(std::move(settings));
  std::string out;
  if (!client.first_message(&out).ok()) std::abort();
  kx::Status st = client.final_message(messages[0], &out);
  if (!st.ok() || messages.size() < 2) return;
  st = client.verify_server(messages[1]);
  if (st.ok() != client.verified()) std::abort();
}

void stored_forms(const std::string& text) {
  std::string bytes;
  if (base64_decode(text, &bytes) && base64_encode(bytes) != text) {
    std::abort();
  }
  scram::Verifier v;
  if (scram::parse_verifier(text, &v).ok() &&
      scram::format_verifier(v) != text) {
    std::abort();
  }
  UserRecord record;
  if (parse_user_line(text, &record).ok() && format_user_line(record) != text) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      as_server(split(rest));
      break;
    case 1:
      as_client(split(rest));
      break;
    default:
      stored_forms(rest);
      break;
  }
  return 0;
}
