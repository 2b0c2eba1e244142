// The server side of SCRAM-SHA-256.
#include <utility>
#include <vector>

#include "security/base64.h"
#include "security/scram.h"
#include "security/scram_internal.h"
#include "security/user_name.h"

namespace kx::security::scram {
namespace {

// Runs the server half: first_message reads the client's opening, finds a verifier and answers
// with nonce, salt and count; final_message checks that the client repeats what was agreed and
// lets check_proof judge the password. The nonce, gs2 header, verifier and start of the signed
// text are kept between the two calls. Failures go through fail(), which puts a short "e=" code in
// *out for the client and returns a fuller Status to the caller. An unknown user goes the whole
// way with a made-up verifier and is refused only at the proof.
Status refused(const char* message, const std::string& what) {
  return Status::error(KXRC_NOT_AUTHORIZED,
                       std::string("SCRAM ") + message + ": " + what);
}

// Kept apart from refused() so that the caller can tell a fault on the server's side from a client
// turned away.
Status internal_error(const std::string& what) {
  return Status::error(KXRC_UNEXPECTED_ERROR, "SCRAM server: " + what);
}

// The salt and keys an unknown user gets: HMACs of its name, so the same on
// every attempt, and keys that no password matches.
bool derive_unknown(const Secret& key, const std::string& user, Verifier* out) {
  std::string salt;
  // A zero byte ends the label before the user name begins. The three labels differ, so the salt
  // and the two keys are unrelated values though they share one HMAC key.
  std::string name(1, '\0');
  name += user;
  if (!internal::hmac(key.view(), "unknown-user salt" + name, &salt) ||
      !internal::hmac(key.view(), "unknown-user stored key" + name,
                      &out->stored_key) ||
      !internal::hmac(key.view(), "unknown-user server key" + name,
                      &out->server_key)) {
    return false;
  }
  // Cut to the size make_verifier uses, so that a made-up salt is as long as one of its salts.
  out->salt = salt.substr(0, kSaltSize);
  return true;
}

}  // namespace

Server::Server(ServerSettings settings) : settings_(std::move(settings)) {}

Server::~Server() = default;

// Also used for calls out of order, so unlike the client a misused server ends in the failed
// stage.
Status Server::fail(std::string* out, const char* error, Status status) {
  stage_ = Stage::failed;
  *out = std::string("e=") + error;
  return status;
}

// The gs2 channel-binding flag against what this connection offers.
Status Server::check_binding_flag(std::string_view flag, std::string* out) {
  const ChannelBinding& offered = settings_.binding;
  if (flag == "n") {
    if (!settings_.require_binding) return Status();
    return fail(out, errors::kServerDoesBind,
                refused("client-first",
                        "the client did not bind the "
                        "exchange to the TLS session"));
  }
  // "y" means that the client could bind but believes the server cannot. That is true only when no
  // binding type is offered here.
  if (flag == "y") {
    if (offered.type.empty()) return Status();
    return fail(out, errors::kServerDoesBind,
                refused("client-first",
                        "the client says the server cannot "
                        "bind (a downgrade)"));
  }
  if (flag.substr(0, 2) != "p=" ||
      !internal::valid_binding_type(flag.substr(2))) {
    return fail(out, errors::kInvalidEncoding,
                refused("client-first", "gs2 header not n, y or p=<type>"));
  }
  if (offered.type.empty()) {
    return fail(out, errors::kBindingNotSupported,
                refused("client-first",
                        "channel binding asked for where "
                        "there is none"));
  }
  // For example, "p=tls-unique" is refused where "tls-exporter" is offered; the server does not
  // fall back to an unbound exchange.
  if (flag.substr(2) != offered.type) {
    return fail(out, errors::kUnsupportedBindingType,
                refused("client-first", "channel-binding type not offered"));
  }
  return Status();
}

// Reads client-first-message-bare: n=<user>,r=<nonce>[,extensions].
Status Server::read_first_bare(std::string_view bare, std::string* out) {
  std::vector<internal::Attribute> attrs;
  if (!internal::split_attributes(bare, &attrs) || attrs.size() < 2) {
    return fail(out, errors::kInvalidEncoding,
                refused("client-first", "not n=...,r=..."));
  }
  if (attrs[0].name == 'm') {
    return fail(out, errors::kExtensionsNotSupported,
                refused("client-first", "mandatory extension"));
  }
  if (attrs[0].name != 'n' || attrs[1].name != 'r') {
    return fail(out, errors::kInvalidEncoding,
                refused("client-first", "attributes not n, r in that order"));
  }
  // The name rule is applied to the decoded name, the same one that is later looked up.
  if (!internal::decode_saslname(attrs[0].value, &user_) ||
      !valid_user_name(user_)) {
    user_.clear();
    return fail(out, errors::kInvalidUserName,
                refused("client-first",
                        "the user name is not 1 to 64 of "
                        "A-Z a-z 0-9 . _ - @"));
  }
  if (!internal::valid_nonce(attrs[1].value)) {
    return fail(out, errors::kInvalidEncoding,
                refused("client-first", "nonce not valid"));
  }
  // A copy, since the attribute is a view into the caller's message and the nonce is needed again
  // in final_message.
  nonce_ = std::string(attrs[1].value);
  return Status();
}

// Finds the user's verifier, or makes up an unknown user's.
Status Server::find_verifier(std::string* out) {
  const Secret* key = settings_.unknown_user_key;
  int fake_iterations = settings_.unknown_user_iterations;
  // Checked for every user, so that a missing key cannot single out the
  // unknown ones.
  if (key == nullptr || key->size() < kMinUnknownUserKeySize ||
      fake_iterations < kMinIterations || fake_iterations > kMaxIterations ||
      !settings_.lookup) {
    return fail(out, errors::kOtherError,
                internal_error("no lookup or unknown-user key configured"));
  }
  // On success the lookup fills verifier_, which serves both the answer and the proof check.
  Lookup found = settings_.lookup(user_, &verifier_);
  if (found == Lookup::failed) {
    return fail(out, errors::kOtherError,
                internal_error("the users' verifiers cannot be read"));
  }
  known_ = found == Lookup::found;
  if (!known_) {
    // derive_unknown sets only the salt and keys. This count reaches the client as i=, just as a
    // stored one would.
    verifier_.iterations = fake_iterations;
    if (!derive_unknown(*key, user_, &verifier_)) {
      return fail(out, errors::kOtherError, internal_error("HMAC failed"));
    }
  }
  return Status();
}

Status Server::first_message(std::string_view client_first, std::string* out) {
  out->clear();
  if (stage_ != Stage::start) {
    return fail(out, errors::kOtherError, internal_error("out of order"));
  }
  if (!internal::acceptable_message(client_first)) {
    return fail(out, errors::kInvalidEncoding,
                refused("client-first", "too long or control characters"));
  }
  // In "n,,n=bob,r=abc" the commas are at 1 and 2, so the flag is "n", the header "n,," and the
  // bare message starts at 3.
  size_t first = client_first.find(',');
  // Without this test npos + 1 would wrap to 0 and the second search would start over from the
  // beginning.
  size_t second = first == std::string_view::npos
                      ? first
                      : client_first.find(',', first + 1);
  if (second == std::string_view::npos) {
    return fail(out, errors::kInvalidEncoding,
                refused("client-first", "no gs2 header"));
  }
  Status st = check_binding_flag(client_first.substr(0, first), out);
  if (!st.ok()) return st;
  if (second != first + 1) {
    return fail(
        out, errors::kOtherError,
        refused("client-first", "an authorization identity is not supported"));
  }
  // Kept with its last comma, because the client encodes the header in that form in c=.
  gs2_header_ = std::string(client_first.substr(0, second + 1));
  std::string_view bare = client_first.substr(second + 1);
  st = read_first_bare(bare, out);
  if (!st.ok()) return st;
  return answer_first(bare, out);
}

// Gives the server-first message once client-first has been read.
Status Server::answer_first(std::string_view bare, std::string* out) {
  Status st = find_verifier(out);
  if (!st.ok()) return st;
  std::string ours = settings_.nonce_for_test;
  if (ours.empty() && !internal::random_nonce(&ours)) {
    return fail(out, errors::kOtherError,
                internal_error("no random nonce (RAND_bytes)"));
  }
  // From here nonce_ is the client's part followed by the server's, and final_message expects the
  // whole of it back.
  nonce_ += ours;
  std::string server_first = "r=" + nonce_ +
                             ",s=" + base64_encode(verifier_.salt) +
                             ",i=" + std::to_string(verifier_.iterations);
  // The final comma is included so that check_proof can append the client-final text directly.
  auth_prefix_ = std::string(bare) + "," + server_first + ",";
  *out = server_first;
  stage_ = Stage::sent_first;
  return Status();
}

Status Server::final_message(std::string_view client_final, std::string* out) {
  out->clear();
  if (stage_ != Stage::sent_first) {
    return fail(out, errors::kOtherError, internal_error("out of order"));
  }
  std::vector<internal::Attribute> attrs;
  // The size is tested before the indexing. Other attributes may stand between r and p; they are
  // part of the signed text, so the proof covers them.
  if (!internal::acceptable_message(client_final) ||
      !internal::split_attributes(client_final, &attrs) || attrs.size() < 3 ||
      attrs[0].name != 'c' || attrs[1].name != 'r' ||
      attrs.back().name != 'p') {
    return fail(out, errors::kInvalidEncoding,
                refused("client-final", "not c=...,r=...,p=..."));
  }
  bool binds = gs2_header_[0] == 'p';
  // The expected value is encoded and the texts compared, so the client's c= is never decoded.
  // Without "p=" the header alone is expected.
  std::string expected = base64_encode(
      gs2_header_ + (binds ? settings_.binding.data : std::string()));
  if (!internal::equal_keys(attrs[0].value, expected)) {
    return fail(out, errors::kBindingsDontMatch,
                refused("client-final", "channel binding does not match"));
  }
  if (attrs[1].value != nonce_) {
    return fail(out, errors::kInvalidProof,
                refused("client-final", "nonce is not the one agreed"));
  }
  std::string proof;
  if (!base64_decode(attrs.back().value, &proof) || proof.size() != kKeySize) {
    return fail(out, errors::kInvalidEncoding,
                refused("client-final", "proof is not base64 of 32 bytes"));
  }
  // The offset is that of the 'p', and one less drops the comma before it. In "c=biws,r=xyz,p=..."
  // the 'p' is at 13, so the first 12 characters remain: "c=biws,r=xyz".
  std::string_view without_proof =
      client_final.substr(0, attrs.back().offset - 1);
  return check_proof(without_proof, proof, out);
}

// Verifies the proof (constant time) and gives the server signature.
Status Server::check_proof(std::string_view without_proof,
                           const std::string& proof, std::string* out) {
  std::string auth_message = auth_prefix_ + std::string(without_proof);
  std::string signature, client_key, stored_key;
  // The proof is the client key XOR this signature, so a second XOR gives the client key back. Its
  // hash must equal the stored key, which lets the server check a password it does not hold.
  if (!internal::hmac(verifier_.stored_key, auth_message, &signature) ||
      !internal::sha256(internal::xor_keys(proof, signature), &stored_key)) {
    return fail(out, errors::kOtherError, internal_error("HMAC failed"));
  }
  bool right = internal::equal_keys(stored_key, verifier_.stored_key);
  // known_ is looked at only after the full calculation, so an unknown user costs the same HMAC
  // and hash as a wrong password. Both send the same code; only the returned Status tells them
  // apart.
  if (!right || !known_) {
    return fail(
        out, errors::kInvalidProof,
        refused("client-final", known_ ? "wrong password for user " + user_
                                       : "unknown user " + user_));
  }
  // Signs the same text with the server key, for the client's verify_server to check.
  if (!internal::hmac(verifier_.server_key, auth_message, &signature)) {
    return fail(out, errors::kOtherError, internal_error("HMAC failed"));
  }
  *out = "v=" + base64_encode(signature);
  stage_ = Stage::done;
  return Status();
}

}  // namespace kx::security::scram
