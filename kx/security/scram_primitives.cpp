// The OpenSSL primitives SCRAM is built on, and the reading of its messages.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "security/base64.h"
#include "security/scram_internal.h"

namespace kx::security::scram::internal {

// Wraps the OpenSSL calls behind functions that size their own output and report failure as false,
// and holds the parsers and checks that both sides apply to messages. derive_keys chains hmac and
// sha256 to turn one salted password into the three keys. Splitting checks only the attribute
// form, so callers run acceptable_message first for length and control characters. Nothing is kept
// between calls.
bool hmac(std::string_view key, std::string_view data, std::string* out) {
  // Sized first because OpenSSL writes through the raw pointer. This overwrites *out, so key and
  // data must not be views into it.
  out->assign(kKeySize, '\0');
  unsigned int size = 0;
  const unsigned char* digest =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out->data()), &size);
  return digest != nullptr && size == kKeySize;
}

bool sha256(std::string_view data, std::string* out) {
  out->assign(kKeySize, '\0');
  unsigned int size = 0;
  return EVP_Digest(data.data(), data.size(),
                    reinterpret_cast<unsigned char*>(out->data()), &size,
                    EVP_sha256(), nullptr) == 1 &&
         size == kKeySize;
}

// On failure *out becomes an empty Secret rather than keeping an earlier value.
bool pbkdf2(const Secret& password, std::string_view salt, int iterations,
            Secret* out) {
  std::string key(kKeySize, '\0');
  bool ok =
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(kKeySize),
                        reinterpret_cast<unsigned char*>(key.data())) == 1;
  *out = ok ? Secret::take(&key) : Secret();
  wipe(&key);
  return ok;
}

// On false *out still has the full size, but its bytes are not random and must not be used.
bool random_bytes(size_t size, std::string* out) {
  out->assign(size, '\0');
  return RAND_bytes(reinterpret_cast<unsigned char*>(out->data()),
                    static_cast<int>(size)) == 1;
}

bool random_nonce(std::string* out) {
  std::string bytes;
  // 24 is a multiple of 3, so the base64 text has no '=' padding.
  if (!random_bytes(24, &bytes)) return false;
  *out = base64_encode(bytes);
  return true;
}

std::string xor_keys(std::string_view a, std::string_view b) {
  std::string out(kKeySize, '\0');
  // An input shorter than kKeySize leaves the rest of the result zero instead of reading past its
  // end.
  for (size_t i = 0; i < kKeySize && i < a.size() && i < b.size(); ++i) {
    out[i] = static_cast<char>(a[i] ^ b[i]);
  }
  return out;
}

// CRYPTO_memcmp needs equal lengths, so sizes are compared first. Two empty views count as equal,
// so callers rule out empty values themselves.
bool equal_keys(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Keys::~Keys() {
  wipe(&client_key);
  wipe(&stored_key);
  wipe(&server_key);
}

// The order matters: the stored key is the hash of the client key made just before. A failure
// stops the chain and leaves the later keys unset.
bool derive_keys(const Secret& salted_password, Keys* out) {
  return hmac(salted_password.view(), "Client Key", &out->client_key) &&
         sha256(out->client_key, &out->stored_key) &&
         hmac(salted_password.view(), "Server Key", &out->server_key);
}

bool acceptable_message(std::string_view message) {
  if (message.size() > kMaxMessageLength) return false;
  for (char c : message) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and look like a control
    // character without this cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// "r=ab,s=cd" gives r with "ab" at offset 0 and s with "cd" at offset 5. Values are views into the
// message and may be empty or hold '=' themselves, as base64 padding does. An empty message or a
// trailing comma fails.
bool split_attributes(std::string_view message, std::vector<Attribute>* out) {
  out->clear();
  size_t start = 0;
  for (;;) {
    size_t comma = message.find(',', start);
    std::string_view item = message.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                               : comma - start);
    bool letter = item.size() >= 2 && ((item[0] >= 'a' && item[0] <= 'z') ||
                                       (item[0] >= 'A' && item[0] <= 'Z'));
    if (!letter || item[1] != '=') return false;
    out->push_back(Attribute{item[0], item.substr(2), start});
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

bool valid_nonce(std::string_view nonce) {
  if (nonce.empty() || nonce.size() > kMaxNonceLength) return false;
  for (char c : nonce) {
    // Bytes from 0x80 up are refused whether char is signed (negative, below 0x21) or unsigned
    // (above 0x7E).
    if (c < 0x21 || c > 0x7E || c == ',') return false;
  }
  return true;
}

// '=' must be escaped too, or a name holding "=2C" would be read back with a comma. "a=b,c"
// becomes "a=3Db=2Cc".
std::string encode_saslname(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out += c;
    }
  }
  return out;
}

bool decode_saslname(std::string_view value, std::string* out) {
  out->clear();
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '=') {
      *out += value[i];
      continue;
    }
    // Near the end of the value this is shorter than two characters and matches neither escape, so
    // a cut-off one is refused, as is lower-case "=2c".
    std::string_view escape = value.substr(i + 1, 2);
    if (escape == "2C") {
      *out += ',';
    } else if (escape == "3D") {
      *out += '=';
    } else {
      return false;
    }
    // Skips the two escape characters; the loop's own step passes the '='.
    i += 2;
  }
  return !out->empty();
}

bool parse_iterations(std::string_view text, int* out) {
  // At most 8 digits: kMaxIterations has 8, so no overflow is possible.
  if (text.empty() || text.size() > 8 || text[0] == '0') return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < kMinIterations || n > kMaxIterations) return false;
  *out = n;
  return true;
}

// Neither ',' nor '=' is allowed, so a type cannot upset the gs2 header it is placed in.
bool valid_binding_type(std::string_view type) {
  if (type.empty() || type.size() > 32) return false;
  for (char c : type) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kx::security::scram::internal
