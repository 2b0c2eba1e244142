/*
 * Turns parsed options into changes of a Settings object in memory, then checks or describes the
 * result. The apply functions touch only what was given, so the other values stay as loaded, and
 * they return an exit code that the caller passes on before anything is saved. The checks and
 * warnings read the finished settings rather than the options, so they belong after the apply
 * calls.
 */
#include "settings_options.h"

#include <sys/types.h>

#include <filesystem>
#include <iostream>

#include "qmgr/qmgr.h"
#include "security/peer.h"
#include "security/stream.h"

namespace kxqm {
namespace {

namespace fs = std::filesystem;

// Applies --bindings-group to `s`: a group that exists, or "" for none.
// The queue manager would refuse to start with a group that does not.
int apply_bindings_group(const Options& o, kx::settings::Settings* s) {
  // `given` tells an absent option from an empty one: without it the group stays, while "" goes on
  // to clear it.
  if (o.given.count('g') == 0) return kOk;
  Status st = kx::settings::set(s, "bindings_group", o.bindings_group);
  if (!st.ok()) return usage_error(st.text());
  gid_t gid = 0;
  // Only the existence of the group matters; `gid` is not used further.
  if (!o.bindings_group.empty() &&
      !kx::security::group_id(o.bindings_group, &gid).ok()) {
    return error(kFailed, "there is no group named '" + o.bindings_group + "'");
  }
  return kOk;
}

// Applies --tls-cert or --tls-key (`letter`) to the setting `key` of *s: a
// relative path is taken from the current directory, "" turns TLS off.
int apply_tls_file(const Options& o, char letter, const char* key,
                   const std::string& value, kx::settings::Settings* s) {
  if (o.given.count(letter) == 0) return kOk;
  std::string path = value;
  // The path is stored and read by later starts, which may run from another directory. Given in
  // /etc/kx, certs/../qm.pem becomes /etc/kx/qm.pem; the normalizing is purely textual and does
  // not follow symbolic links. An empty value must skip this, or it would no longer turn TLS off.
  if (!path.empty() && path[0] != '/') {
    std::error_code ec;
    path = fs::absolute(path, ec).lexically_normal().string();
  }
  Status st = kx::settings::set(s, key, path);
  return st.ok() ? kOk : usage_error(st.text());
}

}  // namespace

int apply_address(const Options& o, kx::settings::Settings* s) {
  // -1 stands for not given, so an explicit 0 is applied.
  if (o.port >= 0) s->port = o.port;
  if (!o.address.empty()) {
    Status st = kx::settings::set(s, "listen_address", o.address);
    if (!st.ok()) return usage_error(st.text());
  }
  return kOk;
}

int apply_settings(const Options& o, kx::settings::Settings* s) {
  if (int rc = apply_address(o, s)) return rc;
  if (o.given.count('H')) {
    // The option is kept as text, so that settings::set judges it and supplies the message.
    Status st =
        kx::settings::set(s, "heartbeat_interval", o.heartbeat_interval);
    if (!st.ok()) return usage_error(st.text());
  }
  return apply_bindings_group(o, s);
}

int apply_tls(const Options& o, kx::settings::Settings* s) {
  // Each file is applied on its own: with --tls-cert alone, the key already in the settings stays.
  // check_tls then looks at the resulting pair.
  if (int rc = apply_tls_file(o, 'C', "tls_cert", o.tls_cert, s)) return rc;
  return apply_tls_file(o, 'K', "tls_key", o.tls_key, s);
}

bool tls_given(const Options& o) {
  return o.given.count('C') != 0 || o.given.count('K') != 0;
}

int check_tls(const kx::settings::Settings& s) {
  Status st = kx::qmgr::check_tls_files(s.tls_cert, s.tls_key);
  return st.ok() ? kOk : error(kFailed, st.text());
}

void warn_certificate_dates(const kx::settings::Settings& s) {
  if (s.tls_cert.empty()) return;
  Status st = kx::security::check_certificate_dates(s.tls_cert);
  if (st.ok()) return;
  std::cerr << "kxqm: warning: " << st.text()
            << ": TLS clients refuse it until it is replaced\n";
}

void warn_exposure(const kx::settings::Settings& s) {
  // The certificate setting alone decides whether TLS counts as on here.
  if (!s.tls_cert.empty() || kx::qmgr::is_loopback_host(s.listen_address)) {
    return;
  }
  std::cerr << "kxqm: warning: " << s.listen_address
            << " is not a loopback address: kxqm start listens there only "
               "with TLS (--tls-cert, --tls-key) or --insecure-plaintext\n";
}

std::string settings_text(const kx::settings::Settings& s,
                          const kx::settings::Origins* origins) {
  size_t count = 0;
  const kx::settings::Key* keys = kx::settings::keys(&count);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += std::string(keys[i].name) + " = " + keys[i].write(s);
    const kx::settings::Origin origin =
        origins ? origins->of[i] : kx::settings::Origin::file;
    if (origin == kx::settings::Origin::default_value) out += "  # default";
    if (origin == kx::settings::Origin::environment) {
      out += std::string("  # from ") + keys[i].environment +
             " in this environment, for starts from it";
    }
    out += "\n";
  }
  return out;
}

}  // namespace kxqm
