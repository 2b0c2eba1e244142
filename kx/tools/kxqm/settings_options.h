// The settings that options give (create, set, start): the listener, the
// bindings group, the heartbeat and the TLS files; the warnings about what
// they make of a queue manager; the settings as text.
#ifndef KX_TOOLS_KXQM_SETTINGS_OPTIONS_H
#define KX_TOOLS_KXQM_SETTINGS_OPTIONS_H

#include <string>

#include "common/settings.h"
#include "shared.h"

namespace kxqm {

// Applies --port/--address/--listen to `s`: kOk, or the usage exit code
// after saying why.
int apply_address(const Options& o, kx::settings::Settings* s);

// The settings that create and set take: the listener, the heartbeat and
// the bindings group (one that exists, or "" for none: the queue manager
// would refuse to start with a group that does not). kOk, or the exit code
// after saying why.
int apply_settings(const Options& o, kx::settings::Settings* s);

// Applies --tls-cert and --tls-key to `s`: a relative path is taken from
// the current directory, "" turns TLS off. kOk, or the usage exit code
// after saying why.
int apply_tls(const Options& o, kx::settings::Settings* s);

// True when --tls-cert or --tls-key was given.
bool tls_given(const Options& o);

// Checks the TLS files as the queue manager will use them; kOk, or the
// exit code after saying why.
int check_tls(const kx::settings::Settings& s);

// A certificate out of its dates is refused by every TLS client: said
// before they find out. The queue manager still starts, so that the
// bindings, and a renewal, need no other step.
void warn_certificate_dates(const kx::settings::Settings& s);

// Warns when `s` has the queue manager listen on an address that is not
// loopback without TLS: start refuses that without --insecure-plaintext.
void warn_exposure(const kx::settings::Settings& s);

// The settings as key = value lines. With `origins`, a value that is not
// the settings file's says where it comes from: its default (the file
// lacks the key), or this environment, which overrides the file for the
// queue managers started from it.
std::string settings_text(const kx::settings::Settings& s,
                          const kx::settings::Origins* origins = nullptr);

}  // namespace kxqm

#endif  // KX_TOOLS_KXQM_SETTINGS_OPTIONS_H
