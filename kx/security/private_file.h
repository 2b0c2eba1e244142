// Files of a user's own that a client trusts only when nobody else can
// change them: the credentials file (security/credentials.h) and the
// servers it has logged in to (security/known_servers.h).
//
// A file is read only when it is a regular file that belongs to the
// effective user and that neither group nor others may read, write or
// execute (mode 0600 or 0400). The checks are made on the opened file, so
// the file read is the one checked, whatever is renamed into its place
// meanwhile. Errors name the file (as `label` PATH) and say why, never its
// content.
//
// Thread-safety: reentrant.
#ifndef KX_SECURITY_PRIVATE_FILE_H
#define KX_SECURITY_PRIVATE_FILE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"

namespace kx::security {

// Reads `path` whole into *out once it passes the checks above and holds at
// most `max_size` bytes. Ok: *out holds it. Error (KXRC_NOT_AUTHORIZED, *out
// wiped): it cannot be opened (*missing set when it does not exist), is
// not a regular file, belongs to another uid, has a mode that lets group or
// others use it, is too long, or cannot be read. `label` starts each text:
// "credentials file".
Status read_private_file(const std::string& label, const std::string& path,
                         size_t max_size, std::string* out, bool* missing);

// Ok when the open file `fd` passes the checks above; else the error, as
// read_private_file gives it.
Status check_private_file(const std::string& label, const std::string& path,
                          int fd);

// <home>/.kx/<name>: `home` when it is set and not empty, else the
// password entry's home of the effective user; "" when there is none.
std::string file_in_user_kx_dir(const char* home, std::string_view name);

// Host names are compared without regard to case.
bool same_host(std::string_view a, std::string_view b);
// Splits "host:port" (or "[v6]:port", the brackets removed); false when it
// is not of that form or the port is not 1-65535.
bool split_host_port(std::string_view text, std::string_view* host, int* port);

}  // namespace kx::security

#endif  // KX_SECURITY_PRIVATE_FILE_H
