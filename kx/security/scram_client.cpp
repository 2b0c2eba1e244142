// The client side of SCRAM-SHA-256.
#include <utility>
#include <vector>

#include "security/base64.h"
#include "security/scram.h"
#include "security/scram_internal.h"
#include "security/user_name.h"

namespace kx::security::scram {
namespace {

// The first argument names the message at fault and the second says why, so the caller reads
// "SCRAM server-first: iteration count out of range". Bad syntax counts as a broken connection,
// while a server's own refusal is reported as not authorized.
Status malformed(const char* message, const std::string& what) {
  return Status::error(KXRC_CONNECTION_BROKEN,
                       std::string("SCRAM ") + message + ": " + what);
}

// Callers return this directly and not through fail(), so a call at the wrong moment leaves the
// stage and the expected signature as they were, and the exchange can still go on.
Status out_of_order() {
  return Status::error(KXRC_UNEXPECTED_ERROR, "SCRAM client: out of order");
}

// The text of a server's "e=" refusal, for the caller's error.
Status refused_by_server(std::string_view value) {
  // Only the first 64 characters are quoted, which keeps a peer from filling the error text; the
  // comparison below still uses the whole value.
  std::string text = "the queue manager refused the authentication (" +
                     std::string(value.substr(0, 64)) + ")";
  if (value == errors::kInvalidProof) {
    text += ": wrong password or unknown user";
  }
  return Status::error(KXRC_NOT_AUTHORIZED, text);
}

// The nonce is a view into the server's message and is valid only while that buffer lives. The
// salt is a string of its own because it is decoded from base64.
struct ServerFirst {
  std::string_view nonce;
  std::string salt;
  int iterations = 0;
};

Status parse_server_first(std::string_view message, std::string_view ours,
                          ServerFirst* out) {
  std::vector<internal::Attribute> attrs;
  // Three attributes are the minimum; the code below reads the first three by index.
  if (!internal::split_attributes(message, &attrs) || attrs.size() < 3) {
    return malformed("server-first", "not r=...,s=...,i=...");
  }
  // Tested before the order check, which would otherwise report a leading m= as a mere ordering
  // mistake.
  if (attrs[0].name == 'm') {
    return malformed("server-first", "mandatory extension");
  }
  if (attrs[0].name != 'r' || attrs[1].name != 's' || attrs[2].name != 'i') {
    return malformed("server-first", "attributes not r, s, i in that order");
  }
  out->nonce = attrs[0].value;
  // The server must keep our nonce as the prefix and add something of its own: if ours has 32
  // characters, a reply of the same 32 is refused and one of 33 or more that starts with them
  // passes. This ties the reply to this exchange.
  if (!internal::valid_nonce(out->nonce) || out->nonce.size() <= ours.size() ||
      out->nonce.substr(0, ours.size()) != ours) {
    return malformed("server-first", "the nonce does not extend the client's");
  }
  if (!base64_decode(attrs[1].value, &out->salt) ||
      out->salt.size() < kMinSaltSize || out->salt.size() > kMaxSaltSize) {
    return malformed("server-first", "salt is not base64 of 8 to 64 bytes");
  }
  if (!internal::parse_iterations(attrs[2].value, &out->iterations)) {
    return malformed("server-first", "iteration count out of range");
  }
  return Status();
}

}  // namespace

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

Client::~Client() { wipe(&expected_signature_); }

// Ends the exchange for good: each public step demands one particular stage and none accepts
// failed. It hands the status back so that a caller can fail and return in one statement.
Status Client::fail(Status status) {
  stage_ = Stage::failed;
  wipe(&expected_signature_);
  return status;
}

// Starts the exchange; it works once per Client. For user "app", nonce N and no binding type the
// message is "n,,n=app,r=N".
Status Client::first_message(std::string* out) {
  out->clear();
  if (stage_ != Stage::start) return out_of_order();
  if (!valid_user_name(settings_.user)) {
    return fail(Status::error(KXRC_NOT_AUTHORIZED,
                              "the user name is not 1 to 64 of A-Z a-z 0-9 . "
                              "_ - @"));
  }
  const std::string& type = settings_.binding.type;
  if (!type.empty() && !internal::valid_binding_type(type)) {
    return fail(
        Status::error(KXRC_NOT_AUTHORIZED, "channel-binding type not valid"));
  }
  // A nonce given in the settings is used as it stands; a random one is drawn only when that is
  // empty.
  nonce_ = settings_.nonce_for_test;
  if (nonce_.empty() && !internal::random_nonce(&nonce_)) {
    return fail(
        Status::error(KXRC_UNEXPECTED_ERROR, "no random nonce (RAND_bytes)"));
  }
  // The header and the bare part are kept apart because prove() needs them separately: the header
  // goes into c=, while the signed text starts with the bare part alone.
  gs2_header_ = type.empty() ? "n,," : "p=" + type + ",,";
  first_bare_ =
      "n=" + internal::encode_saslname(settings_.user) + ",r=" + nonce_;
  *out = gs2_header_ + first_bare_;
  stage_ = Stage::sent_first;
  return Status();
}

// Whether the salt and count may be used, before anything is derived from
// the password: a server that asks for fewer iterations than this client
// accepts, or for other parameters than it gave before, may be a program
// that took its port and collects proofs to guess the password offline.
Status Client::check_parameters(std::string_view salt, int iterations) {
  if (iterations < settings_.min_iterations) {
    return Status::error(
        KXRC_NOT_AUTHORIZED,
        "the queue manager asks for " + std::to_string(iterations) +
            " PBKDF2 iterations, fewer than the " +
            std::to_string(settings_.min_iterations) +
            " this client accepts (min-iterations in the credentials file "
            "or KX_SCRAM_MIN_ITERATIONS allows fewer): no proof was sent");
  }
  // The caller's own check runs only after the minimum is met, and its refusal is passed on
  // unchanged.
  if (settings_.check_parameters) {
    Status st = settings_.check_parameters(salt, iterations);
    if (!st.ok()) return st;
  }
  // Recorded only once both checks have passed, so refused parameters never get here. The salt is
  // copied because the view points into a local of final_message.
  salt_ = std::string(salt);
  iterations_ = iterations;
  return Status();
}

// Gets the salted password from the cache if it can, else pays for PBKDF2. The password must not
// be null here; final_message checks that first.
Status Client::salted_password(std::string_view salt, int iterations,
                               Secret* out) {
  const Secret& password = *settings_.password;
  SaltedPasswordCache* cache = settings_.cache;
  if (cache != nullptr &&
      cache->find(settings_.user, password, salt, iterations, out)) {
    return Status();
  }
  if (!internal::pbkdf2(password, salt, iterations, out)) {
    return Status::error(KXRC_UNEXPECTED_ERROR, "PBKDF2 failed");
  }
  // Set only when PBKDF2 really ran, so a cache hit leaves it unchanged.
  computed_ = true;
  if (cache != nullptr) {
    // Stored before the server has judged the proof. The cache's tag covers the password, so an
    // entry made from a mistyped password does not match the corrected one.
    cache->store(settings_.user, password, salt, iterations, *out);
  }
  return Status();
}

// Checks the server's message and its parameters before the password is touched, so a refused salt
// or count costs no PBKDF2 and sends no proof. On any failure *out stays empty.
Status Client::final_message(std::string_view server_first, std::string* out) {
  out->clear();
  if (stage_ != Stage::sent_first) return out_of_order();
  if (!internal::acceptable_message(server_first)) {
    return fail(malformed("server-first", "too long or control characters"));
  }
  // A refusal may come in place of server-first. It is caught before parsing, where a lone e=
  // would be called malformed for having too few attributes.
  if (server_first.substr(0, 2) == "e=") {
    return fail(refused_by_server(server_first.substr(2)));
  }
  ServerFirst parsed;
  Status st = parse_server_first(server_first, nonce_, &parsed);
  if (!st.ok()) return fail(st);
  st = check_parameters(parsed.salt, parsed.iterations);
  if (!st.ok()) return fail(st);
  if (settings_.password == nullptr) {
    return fail(Status::error(KXRC_NOT_AUTHORIZED, "no password"));
  }
  st = check_password(settings_.password->view());
  if (!st.ok()) return fail(st);
  return prove(server_first, parsed.nonce, parsed.salt, parsed.iterations, out);
}

// The client-final message: the proof of the password over the whole
// exchange, and the server signature to expect.
Status Client::prove(std::string_view server_first, std::string_view nonce,
                     std::string_view salt, int iterations, std::string* out) {
  Secret salted;
  Status st = salted_password(salt, iterations, &salted);
  if (!st.ok()) return fail(st);
  internal::Keys keys;
  // With no binding type and no binding data the header "n,," encodes to "c=biws".
  std::string without_proof =
      "c=" + base64_encode(gs2_header_ + settings_.binding.data) +
      ",r=" + std::string(nonce);
  // The server's message goes in exactly as received, not rebuilt from the parsed fields, since
  // both sides must compute the HMAC over identical bytes.
  std::string auth_message =
      first_bare_ + "," + std::string(server_first) + "," + without_proof;
  std::string signature;
  // The server signature is computed now, while the keys are at hand, so verify_server needs
  // neither the password nor the keys. The keys must be derived before either HMAC.
  if (!internal::derive_keys(salted, &keys) ||
      !internal::hmac(keys.stored_key, auth_message, &signature) ||
      !internal::hmac(keys.server_key, auth_message, &expected_signature_)) {
    return fail(Status::error(KXRC_UNEXPECTED_ERROR, "HMAC failed"));
  }
  *out = without_proof +
         ",p=" + base64_encode(internal::xor_keys(keys.client_key, signature));
  stage_ = Stage::sent_final;
  return Status();
}

// The last step: the exchange counts as done only if the server shows that it holds the user's
// server key. Until this returns success, the peer is not authenticated.
Status Client::verify_server(std::string_view server_final) {
  if (stage_ != Stage::sent_final) return out_of_order();
  std::vector<internal::Attribute> attrs;
  if (!internal::acceptable_message(server_final) ||
      !internal::split_attributes(server_final, &attrs)) {
    return fail(malformed("server-final", "not v=... or e=..."));
  }
  if (attrs[0].name == 'e') return fail(refused_by_server(attrs[0].value));
  std::string signature;
  // The length is tested apart from the value, so a signature of the wrong size is reported as
  // malformed and not as a wrong verifier.
  if (attrs[0].name != 'v' || !base64_decode(attrs[0].value, &signature) ||
      signature.size() != kKeySize) {
    return fail(malformed("server-final", "v= is not base64 of 32 bytes"));
  }
  if (!internal::equal_keys(signature, expected_signature_)) {
    return fail(Status::error(
        KXRC_NOT_AUTHORIZED,
        "the queue manager's SCRAM signature is wrong: it does not hold this "
        "user's verifier"));
  }
  wipe(&expected_signature_);
  stage_ = Stage::done;
  return Status();
}

}  // namespace kx::security::scram
