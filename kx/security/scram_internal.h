// What the SCRAM client, server, verifier and cache share: the OpenSSL
// primitives they are built on and the reading of SCRAM messages. Not for
// use outside kx/security.
//
// Thread-safety: reentrant; no shared state.
#ifndef KX_SECURITY_SCRAM_INTERNAL_H
#define KX_SECURITY_SCRAM_INTERNAL_H

#include <string>
#include <string_view>
#include <vector>

#include "security/scram.h"
#include "security/secret.h"

namespace kx::security::scram::internal {

// ---- primitives: each returns false only when OpenSSL fails.

// HMAC-SHA-256 of `data` under `key`: kKeySize bytes.
bool hmac(std::string_view key, std::string_view data, std::string* out);
// SHA-256 of `data`: kKeySize bytes.
bool sha256(std::string_view data, std::string* out);
// Hi() of RFC 5802: PBKDF2 with HMAC-SHA-256, kKeySize bytes.
bool pbkdf2(const Secret& password, std::string_view salt, int iterations,
            Secret* out);
// `size` bytes from RAND_bytes.
bool random_bytes(size_t size, std::string* out);
// A nonce of 24 random bytes in base64 (32 printable characters, no ',').
bool random_nonce(std::string* out);
// a XOR b, both kKeySize bytes.
std::string xor_keys(std::string_view a, std::string_view b);
// True when a and b are equal, compared in constant time for their length.
bool equal_keys(std::string_view a, std::string_view b);

// ClientKey, StoredKey and ServerKey of a salted password.
struct Keys {
  std::string client_key, stored_key, server_key;
  ~Keys();
};
bool derive_keys(const Secret& salted_password, Keys* out);

// ---- messages

struct Attribute {
  char name = 0;
  std::string_view value;
  size_t offset = 0;  // of the attribute's name in the message
};

// True when `message` is at most kMaxMessageLength bytes with no control
// character (which no SCRAM message carries).
bool acceptable_message(std::string_view message);

// Splits a message into "x=value" attributes separated by ','. False when
// an attribute has no single-letter name or no '='.
bool split_attributes(std::string_view message, std::vector<Attribute>* out);

// A nonce: 1-kMaxNonceLength printable characters other than ','.
bool valid_nonce(std::string_view nonce);
// saslname escaping: ',' as "=2C" and '=' as "=3D".
std::string encode_saslname(std::string_view name);
// False on an '=' that starts neither escape, or an empty name.
bool decode_saslname(std::string_view value, std::string* out);
// A decimal iteration count in kMinIterations..kMaxIterations.
bool parse_iterations(std::string_view text, int* out);
// A channel-binding type name: 1-32 of A-Z a-z 0-9 . -
bool valid_binding_type(std::string_view type);

}  // namespace kx::security::scram::internal

#endif  // KX_SECURITY_SCRAM_INTERNAL_H
