/*
 * Turns the `key = value` text of a queue manager's settings into a Settings and back, driven by
 * one table, kKeys, whose rows carry the functions that check, store and print a value. Loading
 * runs from read_file to parse, which cuts the text into lines and hands each value to its row's
 * read function; saving runs the other way, with merged placing printed values into the old text.
 * A row's index in kKeys also indexes the seen and written flags and Origins::of. load resets both
 * of its outputs, so apply_environment has to come after it for an override to last. Values are
 * checked one at a time; only tls_complete looks at two together, and callers run it themselves.
 */
#include "common/settings.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/paths.h"

namespace kx::settings {
namespace {

// A settings file is a few lines; anything larger is not one.
constexpr size_t kMaxFileSize = 64 * 1024;

// Builds the text that the read functions return for a refused value, for example: invalid port
// '70000' (0-65535). The quotes keep an empty value visible.
Status invalid(std::string_view key, std::string_view value,
               const std::string& expected) {
  return Status::error(KXRC_UNEXPECTED_ERROR, "invalid " + std::string(key) +
                                                  " '" + std::string(value) +
                                                  "' (" + expected + ")");
}

// A decimal number in [low, high], digits only.
bool read_number(std::string_view text, long low, long high, long* out) {
  // Nine digits at most keeps the sum at or below 999999999, so it cannot overflow a long and
  // callers can cast it to int. Leading zeros count towards the nine; an empty text, a sign or a
  // blank is refused.
  if (text.empty() || text.size() > 9) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // *out is written only past this check, so a caller's variable keeps its value on failure.
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// Milliseconds as seconds: "5", "0.5", "1.25".
std::string write_seconds_text(long ms) {
  // Only the digits needed are written, so read_seconds gets the same number back: 1250 gives "1"
  // and a rest of 250, hence "1.25".
  std::string text = std::to_string(ms / 1000);
  long rest = ms % 1000;
  if (rest == 0) return text;
  // Adding 1000 and dropping the first digit keeps the leading zeros: a rest of 5 becomes "1005",
  // then "005", and 5 ms reads "0.005". The rest is not zero here, so the loop below stops at a
  // nonzero digit before the text runs out.
  std::string decimals = std::to_string(1000 + rest).substr(1);
  while (decimals.back() == '0') decimals.pop_back();
  return text + "." + decimals;
}

// A host name: dot-separated labels of letters, digits and hyphens.
bool is_host_name(std::string_view text) {
  // Only the length and the first character are checked here and the character set below; no name
  // is looked up. Colons are not in that set, so an IPv6 address has to be recognised by
  // is_address.
  if (text.empty() || text.size() > 253 || text.front() == '-' ||
      text.front() == '.') {
    return false;
  }
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. The
  // buffer has the size of the larger address kind and its content is dropped: only whether the
  // text parses matters.
  std::string s(text);
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, s.c_str(), buffer) == 1 || is_host_name(text);
}

// A local group's name as the account tools make them.
bool is_group_name(std::string_view text) {
  // An empty name is refused here, so the bindings_group row tests for empty itself before calling
  // this.
  if (text.empty() || text.size() > 32 || text.front() == '-') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A file named in the settings: empty (none), or an absolute path of
// printable characters that does not begin or end with a blank (the file
// trims values).
bool is_file_setting(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() != '/' || text.back() == ' ' || text.size() > 4096) {
    return false;
  }
  for (char c : text) {
    // Refusing control characters also keeps line breaks out, so a stored path stays on one line
    // when merged writes it. The cast matters where char is signed: bytes above 0x7f would be
    // negative and fail the test, though UTF-8 names are allowed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A whole number in [low, high] into *out.
Status read_int(const char* key, std::string_view v, long low, long high,
                int* out) {
  long n = 0;
  // The range goes into the error text as well, so what the user is told cannot drift from what is
  // checked.
  if (!read_number(v, low, high, &n)) {
    return invalid(key, v, std::to_string(low) + "-" + std::to_string(high));
  }
  *out = static_cast<int>(n);
  return Status();
}

// Seconds, whole or with up to three decimals, in [low_ms, high_ms] (given
// in milliseconds) into *out_ms.
Status read_seconds(const char* key, std::string_view v, long low_ms,
                    long high_ms, int* out_ms) {
  const size_t point = v.find('.');
  // Without a point, find gives npos and substr takes the whole text, so "5" and "5.0" share this
  // path.
  std::string_view whole = v.substr(0, point);
  std::string fraction =
      point == v.npos ? "" : std::string(v.substr(point + 1));
  long seconds = 0, thousandths = 0;
  // The fraction is padded on the right to three digits and read as thousandths: "1.25" gives 1
  // and "250", so 1250 ms, and "0.5" gives 500. Both "5." and ".5" are refused, because each side
  // of a point needs a digit. At most 999999 whole seconds keeps the result within an int.
  const bool ok =
      read_number(whole, 0, 999999, &seconds) &&
      (point == v.npos ||
       (!fraction.empty() && fraction.size() <= 3 &&
        read_number(fraction + std::string(3 - fraction.size(), '0'), 0, 999,
                    &thousandths)));
  const long ms = seconds * 1000 + thousandths;
  // ok is tested first because a failed read leaves seconds or thousandths at 0, which could
  // otherwise pass for a value in range.
  if (!ok || ms < low_ms || ms > high_ms) {
    return invalid(key, v,
                   "seconds, " + write_seconds_text(low_ms) + "-" +
                       write_seconds_text(high_ms) + ", up to 3 decimals");
  }
  *out_ms = static_cast<int>(ms);
  return Status();
}

// Each number key that is a field of Bounds, reading the file and its
// environment variable alike (a key whose variable has its own unit, as
// quiesce_grace's, is written out in the table).
#define KX_INT_KEY(NAME, FIELD, LOW, HIGH, MEANING, ENV)                       \
  {                                                                            \
    NAME, MEANING,                                                             \
        [](std::string_view v, Settings* s) {                                  \
          return read_int(NAME, v, LOW, HIGH, &s->bounds.FIELD);               \
        },                                                                     \
        [](const Settings& s) { return std::to_string(s.bounds.FIELD); }, ENV, \
        [](std::string_view v, Settings* s) {                                  \
          return read_int(NAME, v, LOW, HIGH, &s->bounds.FIELD);               \
        }                                                                      \
  }
// The field and both limits are in milliseconds while the text is in seconds, in the file and in
// the environment variable alike. With limits of 1 and 3600000 a value may run from 0.001 to 3600.
#define KX_SECONDS_KEY(NAME, FIELD, LOW_MS, HIGH_MS, MEANING, ENV)            \
  {                                                                           \
    NAME, MEANING,                                                            \
        [](std::string_view v, Settings* s) {                                 \
          return read_seconds(NAME, v, LOW_MS, HIGH_MS, &s->bounds.FIELD);    \
        },                                                                    \
        [](const Settings& s) { return write_seconds_text(s.bounds.FIELD); }, \
        ENV, [](std::string_view v, Settings* s) {                            \
          return read_seconds(NAME, v, LOW_MS, HIGH_MS, &s->bounds.FIELD);    \
        }                                                                     \
  }

// The table: one row per key.
const Key kKeys[] = {
    {"port", "TCP port of the listener; 0: a free port, chosen at each start",
     [](std::string_view v, Settings* s) {
       long port = 0;
       // The setting is assigned only after the check has passed, which is how a row keeps the
       // promise that a refused value leaves *out unchanged. The other rows follow the same order.
       if (!read_number(v, 0, 65535, &port)) {
         return invalid("port", v, "0-65535");
       }
       s->port = static_cast<int>(port);
       return Status();
     },
     [](const Settings& s) { return std::to_string(s.port); }},
    {"listen_address",
     "address the TCP listener binds: an IPv4 or IPv6 address, or a host name",
     [](std::string_view v, Settings* s) {
       if (!is_address(v)) {
         return invalid("listen_address", v,
                        "an IPv4 or IPv6 address, or a host name");
       }
       s->listen_address = std::string(v);
       return Status();
     },
     [](const Settings& s) { return s.listen_address; }},
    {"bindings_group",
     "group that may use the bindings, each with its user's role; empty: "
     "owner only",
     [](std::string_view v, Settings* s) {
       // Empty is let through first, since it is how the file says that no group is set.
       if (!v.empty() && !is_group_name(v)) {
         return invalid("bindings_group", v,
                        "a group name: letters, digits, _ . -, at most 32");
       }
       s->bindings_group = std::string(v);
       return Status();
     },
     [](const Settings& s) { return s.bindings_group; }},
    {"tls_cert",
     "TLS certificate chain of the TCP listener (PEM, absolute path); empty: "
     "no TLS",
     [](std::string_view v, Settings* s) {
       if (!is_file_setting(v)) {
         return invalid("tls_cert", v, "an absolute path, or nothing");
       }
       s->tls_cert = std::string(v);
       return Status();
     },
     [](const Settings& s) { return s.tls_cert; }},
    {"tls_key",
     "private key of tls_cert (PEM, not encrypted, absolute path); empty: "
     "no TLS",
     [](std::string_view v, Settings* s) {
       if (!is_file_setting(v)) {
         return invalid("tls_key", v, "an absolute path, or nothing");
       }
       s->tls_key = std::string(v);
       return Status();
     },
     [](const Settings& s) { return s.tls_key; }},
    {"heartbeat_interval",
     "seconds between heartbeats on a connection whose get waits, or that is "
     "idle",
     [](std::string_view v, Settings* s) {
       // Unlike the KX_INT_KEY rows, this one ends after its write function, so its environment
       // stays nullptr and apply_environment passes over it.
       long seconds = 0;
       if (!read_number(v, 1, kMaxHeartbeatSeconds, &seconds)) {
         return invalid("heartbeat_interval", v,
                        "1-" + std::to_string(kMaxHeartbeatSeconds));
       }
       s->bounds.heartbeat_interval = static_cast<int>(seconds);
       return Status();
     },
     [](const Settings& s) {
       return std::to_string(s.bounds.heartbeat_interval);
     }},
    KX_INT_KEY("max_connections", max_connections, 1, 1000000,
               "connections served at once (the owner's bindings ones not "
               "counted)",
               "KX_MAX_CONNECTIONS"),
    KX_INT_KEY("max_connections_per_peer", max_connections_per_peer, 1, 1000000,
               "connections at once from one peer: a uid locally, an address "
               "over TCP",
               "KX_MAX_CONNECTIONS_PER_PEER"),
    KX_SECONDS_KEY("handshake_timeout", handshake_timeout_ms, 1, 3600000,
                   "seconds a new connection has to complete its connect",
                   "KX_HANDSHAKE_TIMEOUT"),
    KX_SECONDS_KEY("frame_stall_timeout", frame_stall_timeout_ms, 1, 3600000,
                   "seconds a frame may sit half sent before the connection "
                   "is broken",
                   "KX_FRAME_STALL_TIMEOUT"),
    KX_SECONDS_KEY("dead_peer_timeout", dead_peer_timeout_ms, 1000, 86400000,
                   "seconds within about which a vanished TCP peer's "
                   "connection is broken",
                   "KX_DEAD_PEER_TIMEOUT"),
    KX_INT_KEY("max_frame_memory", max_frame_memory_mib, 1, 1048576,
               "MiB that large frames being received may take together",
               "KX_MAX_FRAME_MEMORY"),
    KX_INT_KEY("max_handles", max_handles, 1, 1000000,
               "handles open at once on one connection", "KX_MAX_HANDLES"),
    KX_INT_KEY("max_dynamic_queues", max_dynamic_queues, 1, 1000000,
               "temporary dynamic queues one user may hold at once",
               "KX_MAX_DYNAMIC_QUEUES"),
    KX_INT_KEY("max_unauthenticated", max_unauthenticated, 1, 1000000,
               "connections at once that have not logged in yet",
               "KX_MAX_UNAUTHENTICATED"),
    KX_INT_KEY("max_unauthenticated_per_peer", max_unauthenticated_per_peer, 1,
               1000000,
               "connections at once from one peer that have not logged in yet",
               "KX_MAX_UNAUTHENTICATED_PER_PEER"),
    KX_SECONDS_KEY("login_delay", login_delay_ms, 1, 3600000,
                   "seconds the answer to a failed login is held, doubled at "
                   "each further one",
                   "KX_LOGIN_DELAY"),
    KX_SECONDS_KEY("login_max_delay", login_max_delay_ms, 1, 3600000,
                   "seconds the answer to a failed login is held at most",
                   "KX_LOGIN_MAX_DELAY"),
    KX_INT_KEY("spin_us", spin_us, 0, 1000,
               "microseconds a connection's next frame is looked for before "
               "its thread sleeps; 0: never",
               "KX_SPIN_US"),
    {"quiesce_grace",
     "seconds an orderly stop waits for connections to end before it "
     "breaks them",
     [](std::string_view v, Settings* s) {
       // The file's value is in seconds and may have decimals: "0.5" stores 500. Zero is accepted.
       return read_seconds("quiesce_grace", v, 0, 86400000,
                           &s->bounds.quiesce_grace_ms);
     },
     [](const Settings& s) {
       return write_seconds_text(s.bounds.quiesce_grace_ms);
     },
     "KX_QUIESCE_GRACE_MS",
     // In milliseconds, as it always was.
     [](std::string_view v, Settings* s) {
       // Same field and limits as the file's key, but a whole count of milliseconds: 500 here
       // equals `quiesce_grace = 0.5`. The error names the variable, not the key.
       return read_int("KX_QUIESCE_GRACE_MS", v, 0, 86400000,
                       &s->bounds.quiesce_grace_ms);
     }},
};

#undef KX_INT_KEY
#undef KX_SECONDS_KEY

// load and apply_environment index Origins::of by a row's position without a check of their own,
// so a table with more rows than that array has to fail the build.
static_assert(sizeof kKeys / sizeof kKeys[0] <=
                  sizeof(Origins::of) / sizeof(Origins::of[0]),
              "Origins holds one origin per key");

// The result is a view into the same text and lives no longer than it does. The carriage return is
// in the set so that lines ending in CR LF read like others; a text of blanks only gives an empty
// view.
std::string_view trim(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t\r");
  if (begin == s.npos) return {};
  size_t end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

// Only a `#` that starts the line makes a comment. After a value it belongs to the value, so `port
// = 5000 # main` is refused as a number.
bool is_comment(std::string_view line) {
  std::string_view t = trim(line);
  return t.empty() || t.front() == '#';
}

// Splits "key = value"; false when the line has no '='.
bool split(std::string_view line, std::string_view* key,
           std::string_view* value) {
  // The first `=` divides the line, so a value such as a path may contain more of them. Either
  // side may come out empty; an empty value is how `tls_cert =` clears a setting.
  size_t eq = line.find('=');
  if (eq == line.npos) return false;
  *key = trim(line.substr(0, eq));
  *value = trim(line.substr(eq + 1));
  return true;
}

// A final line break does not add an empty line: "a\n" and "a" both give one line, while "a\n\nb"
// gives three. merged relies on this, as it ends each line itself and would otherwise grow the
// file at every save. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == text.npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Appends to *text, so callers pass an empty string. A missing file is not an error: it returns ok
// with *exists false, and load and save each decide what that means. O_NOFOLLOW makes a path whose
// last part is a symbolic link fail instead of being read.
Status read_file(const std::string& path, std::string* text, bool* exists) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *exists = false;
    if (errno == ENOENT) return Status();
    return paths::file_error("cannot read", path, errno);
  }
  *exists = true;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text->append(buffer, static_cast<size_t>(n));
    // The size is tested after each block, so at most one block beyond the limit is held in
    // memory. n is still positive on this way out, so the read error test below does not fire and
    // the size test does.
    if (text->size() > kMaxFileSize) break;
  }
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return paths::file_error("cannot read", path, err);
  if (text->size() > kMaxFileSize) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         path + " is larger than a settings file can be");
  }
  return Status();
}

// Syncing a file does not make its directory entry durable. After a rename the directory needs its
// own fsync, or a crash could bring the old entry back.
Status sync_directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  // A path without a slash is a file in the working directory, so that is what gets synced.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return paths::file_error("cannot open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  return rc == 0 ? Status() : paths::file_error("cannot sync", dir, err);
}

// The order is what protects the old file: write the temporary one, sync it, rename it, then sync
// the directory. Renaming before the first sync could leave the real name on incomplete data after
// a crash. An error from the last step is returned although the new content is already in place.
Status write_atomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return paths::file_error("cannot create", tmp, errno);
  // The mode given to open is ignored when the temporary file already exists, for example from an
  // interrupted save, so it is set again here.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    // write may take fewer bytes than asked, so the loop goes on from `done`; a signal before any
    // byte was written just repeats the call.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  // The rename runs only when everything before it succeeded. If it is the step that fails, errno
  // is taken anew, because err still holds the value from before close.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return paths::file_error("cannot write", path, err);
  }
  return sync_directory_of(path);
}

// The existing file's lines with the values of its keys replaced, then the
// keys it lacked.
std::string merged(std::string_view old_text, const Settings& settings) {
  std::string out;
  std::vector<bool> written(sizeof kKeys / sizeof kKeys[0], false);
  for (std::string_view line : lines_of(old_text)) {
    std::string_view key, value;
    const Key* k = nullptr;
    // Comments, blank lines, lines without `=` and unknown keys leave k null and are copied as
    // they stand. Nothing is refused here; that is parse's task.
    if (!is_comment(line) && split(line, &key, &value)) k = find_key(key);
    if (k == nullptr) {
      out.append(line).append("\n");
      continue;
    }
    written[static_cast<size_t>(k - kKeys)] = true;
    // The line is rebuilt, not patched, so `port=5000` comes out as `port = 5000`. A key that
    // stands twice gets the same value in both places.
    out.append(k->name).append(" = ").append(k->write(settings)).append("\n");
  }
  // Keys are added even when their value is the default. After a save the file therefore holds
  // every key, and a later load reports Origin::file for each; a changed built-in default no
  // longer reaches that queue manager.
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i]) continue;
    out.append("\n# ").append(kKeys[i].meaning).append("\n");
    out.append(kKeys[i].name).append(" = ");
    out.append(kKeys[i].write(settings)).append("\n");
  }
  return out;
}

}  // namespace

Status tls_complete(const Settings& settings) {
  // Equal emptiness means both set or both empty. set and parse do not call this, because keys
  // arrive one at a time and the first of the pair would be refused before the second was seen.
  if (settings.tls_cert.empty() == settings.tls_key.empty()) return Status();
  return Status::error(
      KXRC_UNEXPECTED_ERROR,
      settings.tls_cert.empty()
          ? "tls_key is set but tls_cert is not: TLS needs both"
          : "tls_cert is set but tls_key is not: TLS needs both");
}

const Key* keys(size_t* count) {
  *count = sizeof kKeys / sizeof kKeys[0];
  return kKeys;
}

// The match is exact, so case counts. The pointer is into kKeys, which lets callers subtract kKeys
// from it to get the row's index.
const Key* find_key(std::string_view name) {
  for (const Key& k : kKeys) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

Status set(Settings* settings, std::string_view key, std::string_view value) {
  const Key* k = find_key(key);
  if (k == nullptr) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "unknown setting '" + std::string(key) + "'");
  }
  return k->read(value, settings);
}

std::string get(const Settings& settings, std::string_view key) {
  const Key* k = find_key(key);
  // An unknown key and a key whose value is empty give the same result; find_key tells them apart.
  return k == nullptr ? "" : k->write(settings);
}

Status parse(std::string_view text, const std::string& origin, Settings* out) {
  std::vector<bool> seen(sizeof kKeys / sizeof kKeys[0], false);
  int number = 0;
  for (std::string_view line : lines_of(text)) {
    // Comments and blank lines are counted too, so the number in an error matches what an editor
    // shows.
    ++number;
    if (is_comment(line)) continue;
    std::string where = origin + " line " + std::to_string(number);
    std::string_view key, value;
    if (!split(line, &key, &value)) {
      return Status::error(KXRC_UNEXPECTED_ERROR,
                           where + ": not of the form key = value");
    }
    Status s = set(out, key, value);
    if (!s.ok()) return s.context(where);
    // find_key cannot return null here, since set has already failed for an unknown key. The
    // duplicate test comes after set, so on that error *out already holds the second value.
    size_t index = static_cast<size_t>(find_key(key) - kKeys);
    if (seen[index]) {
      return Status::error(KXRC_UNEXPECTED_ERROR,
                           where + ": " + std::string(key) + " given twice");
    }
    seen[index] = true;
  }
  return Status();
}

// With no old text merged finds no key written and adds them all, each after a blank line and its
// meaning. `title` has to be a single line, as only its start gets the `#`.
std::string format(const Settings& settings, const std::string& title) {
  std::string out = "# " + title + "\n";
  out += "# key = value lines; see kxqm.conf(5). kxqm set changes the values\n";
  out += "# and keeps the rest of this file.\n";
  return out + merged("", settings);
}

Status load(const std::string& path, Settings* out) {
  Origins origins;
  return load(path, out, &origins);
}

Status load(const std::string& path, Settings* out, Origins* origins) {
  *out = Settings();
  for (Origin& o : origins->of) o = Origin::default_value;
  std::string text;
  bool exists = false;
  Status s = read_file(path, &text, &exists);
  if (!s.ok() || !exists) return s;
  s = parse(text, path, out);
  if (!s.ok()) return s;
  // A second pass marks the keys once parse has accepted the whole text. If parse fails, origins
  // still says default_value throughout, even though *out may hold some of the file's lines.
  for (std::string_view line : lines_of(text)) {
    std::string_view key, value;
    const Key* k = nullptr;
    if (!is_comment(line) && split(line, &key, &value)) k = find_key(key);
    if (k != nullptr) origins->of[k - kKeys] = Origin::file;
  }
  return Status();
}

void apply_environment(Settings* settings, Origins* origins,
                       std::string* ignored) {
  for (const Key& k : kKeys) {
    if (k.environment == nullptr) continue;
    const char* text = std::getenv(k.environment);
    // A variable set to nothing counts as not set, so it neither changes the key nor appears in
    // *ignored.
    if (text == nullptr || *text == '\0') continue;
    // The value is read into a copy, so the settings in effect change only when the whole read
    // succeeded. The names passed over are joined as "A, B".
    Settings changed = *settings;
    if (k.read_environment(text, &changed).ok()) {
      *settings = changed;
      origins->of[&k - kKeys] = Origin::environment;
    } else if (ignored != nullptr) {
      *ignored += (ignored->empty() ? "" : ", ") + std::string(k.environment);
    }
  }
}

Status save(const std::string& path, const Settings& settings,
            const std::string& title) {
  std::string text;
  bool exists = false;
  Status s = read_file(path, &text, &exists);
  // A file that exists but cannot be read, or is too large, stops the save here, so its lines are
  // not replaced by a fresh file. `settings` is written as given, so overrides from
  // apply_environment would become permanent if they were still in it.
  if (!s.ok()) return s;
  return write_atomically(
      path, exists ? merged(text, settings) : format(settings, title));
}

}  // namespace kx::settings
