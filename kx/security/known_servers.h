// What a client remembers of the queue managers it has logged in to over
// TCP: for each address and user, the SCRAM salt and iteration count of the
// last exchange in which the queue manager proved that it holds the user's
// verifier.
//
// A program that takes a stopped queue manager's port can answer a login
// with a salt and count of its choosing and collect the proof, which it may
// then test guesses against offline. A salt it chose for everyone lets it
// prepare guesses once for all its victims. Comparing the server's salt and
// count with the remembered ones, before any proof is made, stops that for
// every client that has logged in to the real queue manager once: only the
// first login to a new address is exposed (docs/security.md, "A program on
// the queue manager's port").
//
// The file is KX_KNOWN_SERVERS, else ~/.kx/known_servers. Each line is
//
//   host:port user iterations salt
//
// (the salt in base64; an IPv6 host in brackets). Lines are appended, never
// rewritten, so that two processes that remember at once lose nothing; the
// last line for an address and user wins. The file holds no secret (a salt
// and a count are what any peer that asks is told) but is read only under
// the credentials file's rules (security/private_file.h: the user's own,
// mode 0600), since whoever may write it chooses what the client accepts.
// It is made, mode 0600, at the first successful login (~/.kx too, mode
// 0700, when it is missing). When it cannot be made (no home directory, a
// read-only one) nothing is remembered, and only the iteration floor
// (security/credentials.h, min-iterations) protects the login.
//
// Thread-safety: reentrant; safe against other processes doing the same.
#ifndef KX_SECURITY_KNOWN_SERVERS_H
#define KX_SECURITY_KNOWN_SERVERS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"

namespace kx::security {

// The longest file read; a longer one is refused.
constexpr size_t kMaxKnownServersFileSize = 1024 * 1024;

// `file` (KX_KNOWN_SERVERS) when set, else <home>/.kx/known_servers (the
// password entry's home when `home` is null or empty); "" when there is no
// home to be found.
std::string known_servers_file(const char* file, const char* home);

// What was remembered for one address and user.
struct KnownParameters {
  bool known = false;
  int iterations = 0;
  std::string salt;   // raw bytes
  std::string where;  // "<file> line <n>", for error texts
};

// The last line of `path` for host:port and `user`. Ok with out->known
// false when there is none or no file. Error (KXRC_NOT_AUTHORIZED): the
// file is refused (private_file.h rules, too long) or has a line that is
// not of the form above (its number).
Status find_known_parameters(const std::string& path, std::string_view host,
                             int port, std::string_view user,
                             KnownParameters* out);

// Ok when `salt` and `iterations` are those remembered, or nothing is
// remembered. Otherwise KXRC_NOT_AUTHORIZED, with a text that names the
// address, the user, the file's line and what to do if the change is
// expected (the user's password was changed, or the queue manager made
// anew).
Status compare_with_known(const KnownParameters& known, std::string_view host,
                          int port, std::string_view user,
                          std::string_view salt, int iterations);

// Appends the line for host:port, `user`, `salt` and `iterations` to
// `path`, making the file (and, for the default place, ~/.kx) first when
// it is missing. Errors (KXRC_NOT_AUTHORIZED): an existing file that is
// refused; KXRC_UNEXPECTED_ERROR: it cannot be made or written.
Status remember_parameters(const std::string& path, std::string_view host,
                           int port, std::string_view user,
                           std::string_view salt, int iterations);

}  // namespace kx::security

#endif  // KX_SECURITY_KNOWN_SERVERS_H
