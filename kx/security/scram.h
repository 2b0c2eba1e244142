// SCRAM-SHA-256 (RFC 5802 with the SHA-256 of RFC 7677): how a client proves
// to the queue manager that it knows a user's password without sending it,
// and the queue manager proves that it knows the user's verifier, without
// storing anything that lets someone log in.
//
// Both sides are state machines that take one message and give the next;
// they do no I/O, so the connection code carries the messages in whatever
// frames it uses. An exchange is
//
//   client                              server
//   Client::first_message      ---->    Server::first_message
//                              <----    (server-first)
//   Client::final_message      ---->    Server::final_message
//                              <----    (server-final)
//   Client::verify_server
//
// What the queue manager stores per user is a Verifier: salt, iteration
// count, StoredKey and ServerKey (RFC 5802 section 3), never the password.
// Its one text form is
//
//   SCRAM-SHA-256$<iterations>:<salt base64>$<StoredKey base64>:<ServerKey
//   base64>
//
// Passwords are 1 to kMaxPasswordLength bytes without control characters
// (0x00-0x1F, 0x7F); they are used as their bytes, without SASLprep: both
// ends of every exchange are this platform's, and a printable ASCII password
// is the same before and after SASLprep, so such passwords also interoperate
// with other SCRAM implementations.
//
// User names are those of security/user_name.h. SCRAM's saslname escaping
// ("=2C" for ',', "=3D" for '=') is decoded and encoded as the RFC says; a
// name that decodes to characters outside the set is refused.
//
// Channel binding: a client without binding data sends the gs2 header
// "n,,"; with binding data (ChannelBinding, e.g. "tls-exporter" from
// security/stream.h over TLS) it sends "p=<type>,," and the proof then
// covers the TLS session, so a proof cannot be relayed into another session.
// A server that offers binding refuses "y" (a downgrade) and, when told to
// require binding, "n" as well.
//
// Every message is parsed with every bound checked; a malformed message is
// refused with a Status whose text says what was wrong, never read past.
//
// Thread-safety: Client and Server objects are used by one thread at a time
// each; the free functions are reentrant; SaltedPasswordCache is safe to use
// from any thread.
#ifndef KX_SECURITY_SCRAM_H
#define KX_SECURITY_SCRAM_H

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "common/locks.h"
#include "common/status.h"
#include "security/secret.h"

namespace kx::security::scram {

// PBKDF2 iterations of a new verifier. RFC 7677 asks for at least 4096;
// 100,000 costs about 60 ms on one current x86 core. The client pays it once
// per process and credentials (SaltedPasswordCache), `kxqm user add` once per
// password, the queue manager never (it verifies with HMACs only, so a flood
// of logins costs it no PBKDF2). It is what an attacker pays per guess
// against a stolen verifier or a recorded plaintext exchange: 25 times the
// RFC's minimum and above what other SCRAM servers default to, while the
// first call of a REXX program stays well under a tenth of a second. Each
// verifier keeps its own count, so raising this later takes effect as users
// change their passwords.
constexpr int kDefaultIterations = 100000;
// A verifier or a server-first message with fewer iterations is refused (a
// server that asks for fewer is weakening the exchange), and with more
// than kMaxIterations too (a server that asks for more is burning the
// client's processor: about six seconds). The client asks for more than
// this floor: ClientSettings::min_iterations, kDefaultIterations unless
// its settings allow fewer for an entry, since a program that took the
// queue manager's port chooses the count, and every iteration it takes off
// is one fewer that it pays per guess at the proof it collects.
constexpr int kMinIterations = 4096;
constexpr int kMaxIterations = 10000000;
// Salt of a new verifier, and the sizes a verifier or a server may use.
constexpr size_t kSaltSize = 16;
constexpr size_t kMinSaltSize = 8;
constexpr size_t kMaxSaltSize = 64;
// SHA-256: the size of every key, proof and signature.
constexpr size_t kKeySize = 32;
constexpr size_t kMaxPasswordLength = 1024;
// The longest message either side accepts, and the longest nonce.
constexpr size_t kMaxMessageLength = 1024;
constexpr size_t kMaxNonceLength = 128;
// The smallest key for unknown users' salts (ServerSettings).
constexpr size_t kMinUnknownUserKeySize = 32;

// The channel-binding type of RFC 9266 (TLS keying material exporter).
constexpr const char* kTlsExporter = "tls-exporter";

// The data a side binds the exchange to: empty type for none.
struct ChannelBinding {
  std::string type;  // "tls-exporter"; 1-32 of A-Z a-z 0-9 . -
  std::string data;  // what the TLS session gives for that type
};

// Ok when `password` follows the password rule above; otherwise an error
// (KXRC_NOT_AUTHORIZED) that says which part of the rule it breaks, without
// showing the password.
Status check_password(std::string_view password);

// ------------------------------------------------------------ verifiers

// What the queue manager stores for a user. The keys are wiped when the
// object is destroyed (they let someone pose as the queue manager, and let
// an attacker test guesses offline).
struct Verifier {
  int iterations = 0;
  std::string salt;        // kMinSaltSize..kMaxSaltSize raw bytes
  std::string stored_key;  // kKeySize bytes: H(ClientKey)
  std::string server_key;  // kKeySize bytes: HMAC(SaltedPassword, "Server Key")

  Verifier() = default;
  Verifier(const Verifier&) = default;
  Verifier& operator=(const Verifier&) = default;
  ~Verifier();
};

// A new verifier of `password` with a fresh random salt of kSaltSize bytes
// and `iterations` (kMinIterations..kMaxIterations). Ok: *out holds it.
// Errors: the password breaks the rule, the count is out of range
// (KXRC_NOT_AUTHORIZED, *out unchanged), or OpenSSL failed
// (KXRC_UNEXPECTED_ERROR).
Status make_verifier(const Secret& password, int iterations, Verifier* out);

// The verifier of `password` with the given salt and count, as
// make_verifier computes it; for a known salt (tests, a check of a
// password against a verifier). Errors as make_verifier, and a salt of the
// wrong size.
Status derive_verifier(const Secret& password, std::string_view salt,
                       int iterations, Verifier* out);

// The text form of `v` (see above). `v` must be valid (as parse_verifier
// would accept).
std::string format_verifier(const Verifier& v);

// Parses the text form. Ok: *out holds the verifier. Error
// (KXRC_UNEXPECTED_ERROR: a stored verifier that cannot be read is damage,
// not a failed login): a text that names what is wrong ("iteration count
// out of range"); *out is unspecified. The text never echoes the keys.
Status parse_verifier(std::string_view text, Verifier* out);

// ------------------------------------------------------------ the client

class SaltedPasswordCache;

struct ClientSettings {
  std::string user;                  // a valid user name
  const Secret* password = nullptr;  // not owned; read by final_message only
  ChannelBinding binding;            // none: gs2 header "n,,"
  // Optional, not owned: salted passwords already computed in this process.
  SaltedPasswordCache* cache = nullptr;
  // The fewest PBKDF2 iterations accepted from the server
  // (kMinIterations..kMaxIterations): a server-first message with fewer is
  // refused before anything is derived from the password.
  int min_iterations = kDefaultIterations;
  // Optional: asked, before anything is derived from the password, whether
  // the salt and count the server gave may be used (what the client saw
  // last from this server for this user, security/known_servers.h). An
  // error refuses the exchange with it.
  std::function<Status(std::string_view salt, int iterations)> check_parameters;
  // Only for tests that replay a published exchange, whose nonce a random
  // generator cannot be made to give: the client nonce to send. Empty (the
  // default) draws 24 bytes from RAND_bytes, which every real use does.
  std::string nonce_for_test;
};

class Client {
 public:
  explicit Client(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The client-first message. Ok: *out holds it. Errors
  // (KXRC_NOT_AUTHORIZED): an invalid user name, a binding type outside its
  // set; KXRC_UNEXPECTED_ERROR when no random nonce could be drawn; a call
  // out of order. *out is empty on error.
  Status first_message(std::string* out);

  // Takes the server-first message and gives the client-final message,
  // computing the salted password (PBKDF2) unless the cache holds it, and
  // the server signature it expects. After it the password is no longer
  // read. Errors, *out empty:
  //  - KXRC_NOT_AUTHORIZED: the server refused ("e=..." in place of
  //    server-first; its error is in the text), the password breaks the
  //    rule or is missing;
  //  - KXRC_CONNECTION_BROKEN: a malformed server-first (bad attribute,
  //    nonce not extending ours, salt or iteration count out of range);
  //  - KXRC_NOT_AUTHORIZED: fewer iterations than settings.min_iterations,
  //    or parameters settings.check_parameters refused (its text);
  //  - a call out of order.
  Status final_message(std::string_view server_first, std::string* out);

  // Takes the server-final message. Ok: the server proved that it holds
  // this user's verifier; the exchange is complete. Errors:
  //  - KXRC_NOT_AUTHORIZED: the server refused ("e=invalid-proof": a wrong
  //    password or an unknown user, which the server does not tell apart),
  //    or its signature is wrong (it is not the queue manager that holds
  //    the verifier);
  //  - KXRC_CONNECTION_BROKEN: a malformed message;
  //  - a call out of order.
  Status verify_server(std::string_view server_final);

  // True after verify_server succeeded.
  bool verified() const { return stage_ == Stage::done; }
  // True when final_message computed PBKDF2 (the cache did not hold it).
  bool computed_salted_password() const { return computed_; }
  // The salt and iteration count of the server-first message, once
  // final_message has read them (empty and 0 before): what to remember of
  // this server once verify_server succeeded.
  const std::string& salt() const { return salt_; }
  int iterations() const { return iterations_; }

 private:
  enum class Stage { start, sent_first, sent_final, done, failed };
  Status fail(Status status);
  Status check_parameters(std::string_view salt, int iterations);
  Status salted_password(std::string_view salt, int iterations, Secret* out);
  Status prove(std::string_view server_first, std::string_view nonce,
               std::string_view salt, int iterations, std::string* out);

  ClientSettings settings_;
  Stage stage_ = Stage::start;
  std::string gs2_header_;
  std::string nonce_;
  std::string first_bare_;
  std::string expected_signature_;
  bool computed_ = false;
  std::string salt_;
  int iterations_ = 0;
};

// ------------------------------------------------------------ the server

enum class Lookup {
  found,    // *out holds the user's verifier
  unknown,  // no such user
  failed,   // the store could not be read
};
// Finds the verifier of `user` (a valid user name). Called once per
// exchange, from the thread that runs the server, with no lock of the
// Server's held.
using VerifierLookup =
    std::function<Lookup(const std::string& user, Verifier* out)>;

struct ServerSettings {
  VerifierLookup lookup;
  // Not owned, at least kMinUnknownUserKeySize random bytes that the queue
  // manager keeps from one start to the next: the key of the HMAC that
  // derives an unknown user's salt, so that the salt is the same on every
  // attempt, as a real user's is, and a peer cannot tell unknown users from
  // wrong passwords.
  const Secret* unknown_user_key = nullptr;
  // The iteration count an unknown user is given: the one new verifiers get.
  int unknown_user_iterations = kDefaultIterations;
  // What this connection can bind to (over TLS: "tls-exporter" and the
  // session's exporter value); none over plaintext.
  ChannelBinding binding;
  // Refuse a client that does not bind ("n"): for connections whose every
  // client binds, so that a stripped binding is noticed.
  bool require_binding = false;
  // As ClientSettings::nonce_for_test: the server's part of the nonce, for
  // tests only; empty draws it from RAND_bytes.
  std::string nonce_for_test;
};

// The error values a server sends ("e=<value>", RFC 5802 section 7).
namespace errors {
constexpr const char* kInvalidEncoding = "invalid-encoding";
constexpr const char* kExtensionsNotSupported = "extensions-not-supported";
constexpr const char* kInvalidProof = "invalid-proof";
constexpr const char* kBindingsDontMatch = "channel-bindings-dont-match";
constexpr const char* kServerDoesBind = "server-does-support-channel-binding";
constexpr const char* kBindingNotSupported = "channel-binding-not-supported";
constexpr const char* kUnsupportedBindingType =
    "unsupported-channel-binding-type";
constexpr const char* kInvalidUserName = "invalid-username-encoding";
constexpr const char* kOtherError = "other-error";
}  // namespace errors

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes the client-first message and gives the server-first message. An
  // unknown user gets a server-first message like a known one's (see
  // ServerSettings) and is refused at final_message. Errors
  // (KXRC_NOT_AUTHORIZED; KXRC_UNEXPECTED_ERROR when the store failed or no
  // nonce could be drawn): a malformed message, a name outside the user
  // name set, an authorization identity, a mandatory extension, a binding
  // that does not fit ServerSettings, a call out of order. On error *out
  // holds "e=<value>" (errors above) for the connection to send, and the
  // exchange is over; the status text (for the log) says what was wrong.
  Status first_message(std::string_view client_first, std::string* out);

  // Takes the client-final message and gives the server-final message
  // ("v=<signature>") when the proof is right. Errors (KXRC_NOT_AUTHORIZED),
  // with *out = "e=<value>": a malformed message, a binding or nonce that
  // is not the one agreed, a wrong proof or an unknown user (both
  // "e=invalid-proof"; the status text tells them apart for the log), a
  // call out of order. The proof is compared in constant time.
  Status final_message(std::string_view client_final, std::string* out);

  // The user name the client gave, once first_message has parsed it ("" until
  // then): for the log, also when the exchange failed.
  const std::string& user() const { return user_; }
  // True after final_message succeeded: user() is authenticated.
  bool authenticated() const { return stage_ == Stage::done; }

 private:
  enum class Stage { start, sent_first, done, failed };
  Status fail(std::string* out, const char* error, Status status);
  Status check_binding_flag(std::string_view flag, std::string* out);
  Status read_first_bare(std::string_view bare, std::string* out);
  Status find_verifier(std::string* out);
  Status answer_first(std::string_view bare, std::string* out);
  Status check_proof(std::string_view without_proof, const std::string& proof,
                     std::string* out);

  ServerSettings settings_;
  Stage stage_ = Stage::start;
  std::string user_;
  bool known_ = false;
  Verifier verifier_;
  std::string gs2_header_;
  std::string nonce_;
  std::string auth_prefix_;  // client-first-bare "," server-first ","
};

// ------------------------------------------------------------ the cache

// Salted passwords a process has computed, so that it runs PBKDF2 once per
// credentials and not on every connection. An entry is found by an HMAC of
// (user, password, salt, iteration count) under a key drawn at random when
// the cache is made, so a changed password or salt never finds a stale
// entry and the cache holds no password. At most `capacity` entries; the
// oldest goes first; entries are wiped when dropped.
//
// Thread-safety: every method may be called from any thread.
class SaltedPasswordCache {
 public:
  explicit SaltedPasswordCache(size_t capacity = 8);
  ~SaltedPasswordCache();
  SaltedPasswordCache(const SaltedPasswordCache&) = delete;
  SaltedPasswordCache& operator=(const SaltedPasswordCache&) = delete;

  // True with *out = the salted password when the cache holds it.
  bool find(std::string_view user, const Secret& password,
            std::string_view salt, int iterations, Secret* out)
      EXCLUDES(mutex_);
  // Remembers `salted` for these credentials.
  void store(std::string_view user, const Secret& password,
             std::string_view salt, int iterations, const Secret& salted)
      EXCLUDES(mutex_);
  // Forgets every entry.
  void clear() EXCLUDES(mutex_);

 private:
  std::string tag(std::string_view user, const Secret& password,
                  std::string_view salt, int iterations) const;
  struct Entry {
    std::string tag;
    Secret salted;
  };
  const size_t capacity_;
  Secret tag_key_;
  Mutex mutex_;
  std::deque<Entry> entries_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace kx::security::scram

#endif  // KX_SECURITY_SCRAM_H
