// Reading a new password for a tool (`kxqm user add`, `kxqm user passwd`):
// never from the command line, where every local user could see it in the
// process list.
//
// From a terminal, the prompt is written to the terminal and the password
// read with echo off; with `confirm`, it is asked for twice and must be the
// same. From anything else (a pipe, a file), one line is read: up to a
// newline or the end, the newline (and a '\r' before it) not part of the
// password, nothing after it consumed, so a script can feed several
// answers in turn.
//
// Thread-safety: one caller per descriptor at a time.
#ifndef KX_SECURITY_PASSWORD_INPUT_H
#define KX_SECURITY_PASSWORD_INPUT_H

#include "common/status.h"
#include "security/secret.h"

namespace kx::security {

// Reads a password from `fd` as above. Ok: *out holds it, and it follows
// scram::check_password. Errors (KXRC_NOT_AUTHORIZED, *out empty): no
// password (an empty line or nothing at all), one that breaks the rule,
// two entries that differ, a read error (its text).
Status read_password(int fd, const char* prompt, bool confirm, Secret* out);

}  // namespace kx::security

#endif  // KX_SECURITY_PASSWORD_INPUT_H
