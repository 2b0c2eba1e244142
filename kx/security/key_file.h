// A secret key kept in a file of its own: the queue manager's key for
// unknown users' salts (scram::ServerSettings::unknown_user_key), which must
// stay the same from one start to the next and be readable by no one else.
//
// The file holds exactly `size` random bytes. It is made once, atomically
// (written and synced under a temporary name, then linked into place, so a
// reader never sees half a key and two processes making it at once agree on
// one), mode 0600. It is used only when it is a regular file (not a
// symbolic link) of the effective user, with no permission for group or
// others, of exactly `size` bytes; otherwise the error names the file and
// says why, and nothing is overwritten.
//
// Thread-safety: reentrant; safe against other processes doing the same.
#ifndef KX_SECURITY_KEY_FILE_H
#define KX_SECURITY_KEY_FILE_H

#include <cstddef>
#include <string>

#include "common/status.h"
#include "security/secret.h"

namespace kx::security {

// The key in `path`, made first when there is no such file. Ok: *out holds
// `size` bytes. Error (KXRC_UNEXPECTED_ERROR, *out empty): the file is
// refused (see above), cannot be read or made, or no random bytes could be
// drawn.
Status load_or_create_key(const std::string& path, size_t size, Secret* out);

}  // namespace kx::security

#endif  // KX_SECURITY_KEY_FILE_H
