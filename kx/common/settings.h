// A queue manager's settings: KX_HOME/qmgrs/NAME/qmgr.conf, read by kxqm
// (which writes it) and by everything that starts or configures a queue
// manager. docs/man/kxqm.conf.5.scd describes the file for administrators.
//
// The file holds `key = value` lines; blank lines and lines whose first
// non-blank character is `#` are comments. Keys are lower case, each at
// most once; a key the file does not hold has its default. An unknown key,
// a line without `=`, or a value that is not valid for its key is an
// error that names the file and the line: a mistyped setting is never
// ignored.
//
// Adding a setting is adding a member to Settings (or, for a bound the
// queue manager runs within, to Bounds) and one row to the table in
// settings.cpp (its name, what it means, how its value is read
// and checked, how it is written).
//
// Errors: KXRC_NOT_AUTHORIZED when the file or its directory may not be
// read or written (the text says which and whose, see paths::file_error);
// KXRC_UNEXPECTED_ERROR for anything else (the text says what, and for a
// bad line where).
//
// Thread-safety: all functions are reentrant; the table is constant.
#ifndef KX_COMMON_SETTINGS_H
#define KX_COMMON_SETTINGS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/status.h"

namespace kx::settings {

// The heartbeat interval of a queue manager when nothing else is said, in
// seconds, and the longest it may be set to.
constexpr int kDefaultHeartbeatSeconds = 10;
constexpr int kMaxHeartbeatSeconds = 3600;

// The bounds a queue manager runs within: what its peers may hold and how
// long it waits for them. The settings file holds them, and run_queue_manager
// is given them (qmgr::RunOptions), so they are written down once, here.
struct Bounds {
  // 1 to kMaxHeartbeatSeconds: how often the queue manager sends a
  // heartbeat on a waiting or idle connection (docs/man/kxqm.conf.5.scd).
  int heartbeat_interval = kDefaultHeartbeatSeconds;
  // What peers may hold (docs/man/kxqm.conf.5.scd gives each range): the
  // connections served at once and from one peer, how long a connect and
  // a half-sent frame may take, within how long a vanished TCP peer is
  // given up, and the memory large frames being received take together.
  int max_connections = 2048;
  int max_connections_per_peer = 1024;
  int handshake_timeout_ms = 5000;
  int frame_stall_timeout_ms = 10000;
  int dead_peer_timeout_ms = 30000;
  int max_frame_memory_mib = 1024;
  // What one connection, and one user, may hold: open handles, and
  // temporary dynamic queues.
  int max_handles = 256;
  int max_dynamic_queues = 1000;
  // Connections that have not logged in yet: at once, and from one peer.
  int max_unauthenticated = 256;
  int max_unauthenticated_per_peer = 64;
  // The delay after a failed login, doubled at each further one up to the
  // maximum.
  int login_delay_ms = 250;
  int login_max_delay_ms = 30000;
  // How long a connection's next frame is looked for before its thread
  // sleeps for it, in microseconds (wire/spin.h; 0: never).
  int spin_us = 50;
  // How long an orderly stop waits for connections to end.
  int quiesce_grace_ms = 10000;
};

struct Settings {
  int port = address::kDefaultPort;          // 0-65535; 0: any free port
  std::string listen_address = "127.0.0.1";  // numeric address or host name
  // The group whose members may use the bindings with the role granted to
  // their user name; "" for none (the owner only).
  std::string bindings_group;
  // The TCP listener's TLS certificate chain and private key (PEM files,
  // absolute paths); both empty: the listener speaks plaintext. Either
  // both are set or neither (tls_complete says which).
  std::string tls_cert;
  std::string tls_key;
  Bounds bounds;
};

// Ok when tls_cert and tls_key are both set or both empty; otherwise the
// text names the one that is missing.
Status tls_complete(const Settings& settings);

// One key of the file.
struct Key {
  const char* name;     // "port"
  const char* meaning;  // one line: written above the key in the file
  // Checks `value` and stores it in *out; on failure *out is unchanged and
  // the text says what a valid value is.
  Status (*read)(std::string_view value, Settings* out);
  std::string (*write)(const Settings& settings);
  // The environment variable that overrides the key for one run, and how
  // its value is read (its unit may differ); nullptr for none.
  const char* environment = nullptr;
  Status (*read_environment)(std::string_view value, Settings* out) = nullptr;
};

// Every key, in the order the file lists them.
const Key* keys(size_t* count);
// The key named `name`, or nullptr.
const Key* find_key(std::string_view name);

// Sets one key from its text, as the file would hold it. Fails when the
// key is unknown or the value not valid; *settings is unchanged then.
Status set(Settings* settings, std::string_view key, std::string_view value);

// The value of `key` as the file would hold it; "" for an unknown key.
std::string get(const Settings& settings, std::string_view key);

// Reads the text of a settings file into *out; keys the text does not hold
// keep the values *out had. `origin` names the text in errors ("ORIGIN
// line 3: unknown setting 'prot'"). On failure *out may hold the lines
// before the bad one.
Status parse(std::string_view text, const std::string& origin, Settings* out);

// A whole file for `settings`: `title` as its first comment line, then
// each key with its meaning above it.
std::string format(const Settings& settings, const std::string& title);

// Reads the file at `path` into *out, which starts from the defaults. A
// file that does not exist gives the defaults (a queue manager made before
// settings were kept).
Status load(const std::string& path, Settings* out);

// Where each value in effect came from: the file, its default, or the
// environment of this run.
enum class Origin { file, default_value, environment };
struct Origins {
  Origin of[64] = {};  // by the key's index in keys()
};
// As load, and *origins says for each key whether the file held it.
Status load(const std::string& path, Settings* out, Origins* origins);

// Applies the environment variables that override keys for one run: each
// one set to a valid value replaces the key's value (and its origin
// becomes Origin::environment); one set to a value that is not valid is
// passed over, and its name added to *ignored when that is given.
void apply_environment(Settings* settings, Origins* origins,
                       std::string* ignored = nullptr);

// Writes `settings` to `path` at once or not at all (a temporary file in
// the same directory, synced, then renamed over it), mode 0600. An existing
// file keeps its lines, comments included: only the values of its keys
// change, and keys it lacks are added at its end. A new file is
// format(settings, title).
Status save(const std::string& path, const Settings& settings,
            const std::string& title);

}  // namespace kx::settings

#endif  // KX_COMMON_SETTINGS_H
