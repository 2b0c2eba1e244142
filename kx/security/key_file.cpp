/*
 * Loads a key of fixed size from a private file and makes the file from random bytes when there is
 * none. load_or_create_key calls load, then create only if the file was absent, then load again,
 * so the key handed out is the one found at the path, whichever process put it there. create
 * writes under a temporary name and links the finished file into place, so other processes do not
 * find a half-written key.
 */
#include "security/key_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kx::security {
namespace {

Status failed(const std::string& path, const std::string& why) {
  return Status::error(KXRC_UNEXPECTED_ERROR, "key file " + path + " " + why);
}

Status system_error(const std::string& path, const char* what) {
  return failed(path, std::string(what) + ": " + std::strerror(errno));
}

// Reads the key; *missing when there is no file at all.
Status load(const std::string& path, size_t size, Secret* out, bool* missing) {
  *missing = false;
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which the
  // regular-file check then refuses. O_NOFOLLOW makes a symbolic link as the last part of the path
  // fail with ELOOP.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *missing = errno == ENOENT;
    if (errno == ELOOP) return failed(path, "is a symbolic link");
    return system_error(path, "cannot be opened");
  }
  struct stat st;
  Status status;
  if (fstat(fd, &st) != 0) {
    status = system_error(path, "cannot be examined");
  } else if (!S_ISREG(st.st_mode)) {
    status = failed(path, "is not a regular file");
  } else if (st.st_uid != geteuid()) {
    status = failed(path, "belongs to uid " + std::to_string(st.st_uid) +
                              ", not to this user (uid " +
                              std::to_string(geteuid()) + ")");
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    status = failed(path, std::string("has mode ") + mode +
                              ": group or others may use it; it must be 0600");
  } else if (st.st_size != static_cast<off_t>(size)) {
    // The size must match exactly: with size 32, a file of 31 or 33 bytes is refused, not padded
    // or cut.
    status = failed(path, "holds " + std::to_string(st.st_size) +
                              " bytes, not " + std::to_string(size));
  } else {
    std::string bytes(size, '\0');
    size_t used = 0;
    while (used < size) {
      ssize_t n = read(fd, bytes.data() + used, size - used);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file became shorter after fstat; used then stays below size and the key is
      // refused.
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
    if (used == size) {
      *out = Secret::take(&bytes);
    } else {
      status = failed(path, "cannot be read whole");
    }
    wipe(&bytes);
  }
  close(fd);
  return status;
}

// Makes the key file, unless another process has just made it.
Status create(const std::string& path, size_t size) {
  std::string bytes(size, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<int>(size)) != 1) {
    return failed(path, "cannot be made: no random bytes (RAND_bytes)");
  }
  // The process id keeps two processes from sharing a temporary file, and the same directory keeps
  // both names on one file system, which link() needs.
  std::string temporary = path + ".new." + std::to_string(getpid());
  int fd = open(temporary.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    wipe(&bytes);
    return system_error(temporary, "cannot be made");
  }
  size_t used = 0;
  while (used < size) {
    ssize_t n = write(fd, bytes.data() + used, size - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  wipe(&bytes);
  Status status;
  // The bytes are synced before the final name exists, so that a crash does not leave that name on
  // a key that was not yet on disk.
  if (used != size || fsync(fd) != 0) {
    status = system_error(temporary, "cannot be written");
  }
  close(fd);
  // link() does not replace: of two processes making the key at once, one
  // links and the other finds the file in place (EEXIST) and reads it.
  if (status.ok() && link(temporary.c_str(), path.c_str()) != 0 &&
      errno != EEXIST) {
    status = system_error(path, "cannot be made");
  }
  // Removes only the temporary name; after a successful link the file lives on under path. It runs
  // after failures too.
  unlink(temporary.c_str());
  return status;
}

}  // namespace

Status load_or_create_key(const std::string& path, size_t size, Secret* out) {
  out->clear();
  bool missing = false;
  Status status = load(path, size, out, &missing);
  // Only an absent file leads to a new key. One with the wrong owner, mode or size is reported and
  // left as it is.
  if (!missing) return status;
  status = create(path, size);
  if (!status.ok()) return status;
  return load(path, size, out, &missing);
}

}  // namespace kx::security
