// The password rule and the verifier the queue manager stores.
#include <string>

#include "security/base64.h"
#include "security/scram.h"
#include "security/scram_internal.h"

namespace kx::security::scram {
namespace {

// Applies the password rule and turns a password into the verifier that is stored, as one line of
// text. make_verifier draws a random salt and leaves the rest to derive_verifier, which keeps only
// the stored and server keys; the salted password and client key are dropped. format_verifier
// writes the result as text and parse_verifier reads it back, checking every field again.
constexpr std::string_view kVerifierPrefix = "SCRAM-SHA-256$";

Status refused(const std::string& text) {
  return Status::error(KXRC_NOT_AUTHORIZED, text);
}

// A stored line that cannot be read is an internal error, not a refusal of the user, hence the
// other reason code.
Status damaged(const std::string& text) {
  return Status::error(KXRC_UNEXPECTED_ERROR, "verifier: " + text);
}

// Splits `text` at its only `separator`; false when there is not exactly
// one.
bool split_once(std::string_view text, char separator, std::string_view* left,
                std::string_view* right) {
  // Neither '$' nor ':' occurs in base64 or in a decimal count, so a second separator means a
  // damaged line. The outputs are set only on success.
  size_t at = text.find(separator);
  if (at == std::string_view::npos ||
      text.find(separator, at + 1) != std::string_view::npos) {
    return false;
  }
  *left = text.substr(0, at);
  *right = text.substr(at + 1);
  return true;
}

bool decode_key(std::string_view text, std::string* out) {
  return base64_decode(text, out) && out->size() == kKeySize;
}

}  // namespace

Status check_password(std::string_view password) {
  if (password.empty()) return refused("the password is empty");
  // The limit is in bytes, not characters: an accented letter in UTF-8 counts as two.
  if (password.size() > kMaxPasswordLength) {
    return refused("the password is longer than " +
                   std::to_string(kMaxPasswordLength) + " bytes");
  }
  for (char c : password) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return refused("the password holds a control character");
    }
  }
  return Status();
}

// The salt and count are left alone, as the server sends both to the client in the clear.
Verifier::~Verifier() {
  wipe(&stored_key);
  wipe(&server_key);
}

Status make_verifier(const Secret& password, int iterations, Verifier* out) {
  std::string salt;
  if (!internal::random_bytes(kSaltSize, &salt)) {
    return Status::error(KXRC_UNEXPECTED_ERROR, "no random salt (RAND_bytes)");
  }
  return derive_verifier(password, salt, iterations, out);
}

Status derive_verifier(const Secret& password, std::string_view salt,
                       int iterations, Verifier* out) {
  Status st = check_password(password.view());
  if (!st.ok()) return st;
  // Count and salt are checked before the costly PBKDF2, to the same limits parse_verifier
  // applies, so what is made here can be read back.
  if (iterations < kMinIterations || iterations > kMaxIterations) {
    return refused("iteration count out of range (" +
                   std::to_string(kMinIterations) + " to " +
                   std::to_string(kMaxIterations) + ")");
  }
  if (salt.size() < kMinSaltSize || salt.size() > kMaxSaltSize) {
    return refused("salt size out of range");
  }
  Secret salted;
  internal::Keys keys;
  if (!internal::pbkdf2(password, salt, iterations, &salted) ||
      !internal::derive_keys(salted, &keys)) {
    return Status::error(KXRC_UNEXPECTED_ERROR, "PBKDF2 or HMAC failed");
  }
  // *out is written only once everything has succeeded. The keys are copied because the local ones
  // are wiped on return.
  out->iterations = iterations;
  out->salt = std::string(salt);
  out->stored_key = keys.stored_key;
  out->server_key = keys.server_key;
  return Status();
}

// Checks nothing itself; a count of 4096 gives a line that begins "SCRAM-SHA-256$4096:".
std::string format_verifier(const Verifier& v) {
  return std::string(kVerifierPrefix) + std::to_string(v.iterations) + ":" +
         base64_encode(v.salt) + "$" + base64_encode(v.stored_key) + ":" +
         base64_encode(v.server_key);
}

Status parse_verifier(std::string_view text, Verifier* out) {
  if (text.substr(0, kVerifierPrefix.size()) != kVerifierPrefix) {
    return damaged("does not begin with SCRAM-SHA-256$");
  }
  std::string_view salted, keys, count, salt, stored, server;
  // The prefix is cut off first, since its own '$' would count as a second separator. The rest is
  // split at '$' into salt part and keys, then each half at ':'.
  if (!split_once(text.substr(kVerifierPrefix.size()), '$', &salted, &keys) ||
      !split_once(salted, ':', &count, &salt) ||
      !split_once(keys, ':', &stored, &server)) {
    return damaged(
        "not of the form <iterations>:<salt>$<StoredKey>:<ServerKey>");
  }
  // Fields go straight into *out, so after an error it may be partly filled and must not be used.
  if (!internal::parse_iterations(count, &out->iterations)) {
    return damaged("iteration count out of range or not a number");
  }
  if (!base64_decode(salt, &out->salt) || out->salt.size() < kMinSaltSize ||
      out->salt.size() > kMaxSaltSize) {
    return damaged("salt is not base64 of " + std::to_string(kMinSaltSize) +
                   " to " + std::to_string(kMaxSaltSize) + " bytes");
  }
  if (!decode_key(stored, &out->stored_key) ||
      !decode_key(server, &out->server_key)) {
    return damaged("a key is not base64 of 32 bytes");
  }
  return Status();
}

}  // namespace kx::security::scram
