/*
 * Wraps SQLite's default VFS in a pass-through layer that turns one counted write or sync into an
 * I/O error. The first call of store_vfs_name reads the environment and, for a positive count,
 * installs the layer; a database opened under the returned name then reaches fault_open for its
 * files. Each file opened there carries a small header in front of the real file's structure, and
 * the fault_ functions step over it to call the real methods. The countdown and the injected flag
 * belong to the process, not to a file or connection, so all files opened through the layer share
 * one failure. Without KX_STORE_FAULTS only two constant answers are built.
 */
#include "store_faults.h"

#ifdef KX_STORE_FAULTS

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kx::qmgr {
namespace {

constexpr const char* kVfsName = "kx-store-faults";

// Written only by install, within the call_once of store_vfs_name; null means that no failing VFS
// is registered.
sqlite3_vfs* real_vfs = nullptr;
// Static because SQLite keeps the pointer it is given at registration.
sqlite3_vfs fault_vfs;
std::atomic<long> calls_left{0};  // the failing call is the one that hits 0
std::atomic<bool> injected{false};

// Counts one write or sync; true when this one is to fail.
bool fail_now() {
  // Once the failure has happened, later calls pass through without counting.
  if (injected.load()) return false;
  // fetch_sub returns the value before the subtraction, so with a count of 3 the calls see 3, 2
  // and 1, and the third fails. The step is atomic, so of several threads writing at once just one
  // sees the 1.
  if (calls_left.fetch_sub(1) != 1) return false;
  injected.store(true);
  return true;
}

// A file of the failing VFS: the real file's structure follows it.
struct FaultFile {
  // Must stay the first member: SQLite holds a pointer to this base, and of() casts it back to the
  // whole FaultFile.
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
FaultFile* of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f); }
// The real methods must be given the real file, not f, because they cast their argument to their
// own structure.
const sqlite3_io_methods* real_methods(sqlite3_file* f) {
  return of(f)->real()->pMethods;
}

int fault_close(sqlite3_file* f) {
  return real_methods(f)->xClose(of(f)->real());
}
int fault_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  return real_methods(f)->xRead(of(f)->real(), p, n, off);
}
int fault_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  // Fails before the real write is called, so none of this call's bytes reach the file.
  if (fail_now()) return SQLITE_IOERR_WRITE;
  return real_methods(f)->xWrite(of(f)->real(), p, n, off);
}
int fault_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_methods(f)->xTruncate(of(f)->real(), size);
}
int fault_sync(sqlite3_file* f, int flags) {
  // The writes before it have already been passed on; only the sync itself is skipped.
  if (fail_now()) return SQLITE_IOERR_FSYNC;
  return real_methods(f)->xSync(of(f)->real(), flags);
}
int fault_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_methods(f)->xFileSize(of(f)->real(), size);
}
int fault_lock(sqlite3_file* f, int level) {
  return real_methods(f)->xLock(of(f)->real(), level);
}
int fault_unlock(sqlite3_file* f, int level) {
  return real_methods(f)->xUnlock(of(f)->real(), level);
}
int fault_check_reserved(sqlite3_file* f, int* out) {
  return real_methods(f)->xCheckReservedLock(of(f)->real(), out);
}
int fault_file_control(sqlite3_file* f, int op, void* arg) {
  return real_methods(f)->xFileControl(of(f)->real(), op, arg);
}
int fault_sector_size(sqlite3_file* f) {
  return real_methods(f)->xSectorSize(of(f)->real());
}
int fault_device(sqlite3_file* f) {
  return real_methods(f)->xDeviceCharacteristics(of(f)->real());
}
int fault_shm_map(sqlite3_file* f, int page, int size, int extend,
                  void volatile** out) {
  return real_methods(f)->xShmMap(of(f)->real(), page, size, extend, out);
}
int fault_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_methods(f)->xShmLock(of(f)->real(), offset, n, flags);
}
void fault_shm_barrier(sqlite3_file* f) {
  real_methods(f)->xShmBarrier(of(f)->real());
}
int fault_shm_unmap(sqlite3_file* f, int remove) {
  return real_methods(f)->xShmUnmap(of(f)->real(), remove);
}
int fault_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_methods(f)->xFetch(of(f)->real(), off, n, out);
}
int fault_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_methods(f)->xUnfetch(of(f)->real(), off, p);
}

// Per version of the real file's methods: shared memory from version 2,
// memory-mapped reads from version 3.
sqlite3_io_methods methods_v1 = {1,
                                 fault_close,
                                 fault_read,
                                 fault_write,
                                 fault_truncate,
                                 fault_sync,
                                 fault_file_size,
                                 fault_lock,
                                 fault_unlock,
                                 fault_check_reserved,
                                 fault_file_control,
                                 fault_sector_size,
                                 fault_device,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
sqlite3_io_methods methods_v2 = {2,
                                 fault_close,
                                 fault_read,
                                 fault_write,
                                 fault_truncate,
                                 fault_sync,
                                 fault_file_size,
                                 fault_lock,
                                 fault_unlock,
                                 fault_check_reserved,
                                 fault_file_control,
                                 fault_sector_size,
                                 fault_device,
                                 fault_shm_map,
                                 fault_shm_lock,
                                 fault_shm_barrier,
                                 fault_shm_unmap,
                                 nullptr,
                                 nullptr};
sqlite3_io_methods methods_v3 = {3,
                                 fault_close,
                                 fault_read,
                                 fault_write,
                                 fault_truncate,
                                 fault_sync,
                                 fault_file_size,
                                 fault_lock,
                                 fault_unlock,
                                 fault_check_reserved,
                                 fault_file_control,
                                 fault_sector_size,
                                 fault_device,
                                 fault_shm_map,
                                 fault_shm_lock,
                                 fault_shm_barrier,
                                 fault_shm_unmap,
                                 fault_fetch,
                                 fault_unfetch};

int fault_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags,
               int* out_flags) {
  FaultFile* ff = of(f);
  // SQLite calls xClose only on a file whose pMethods is set, so null stands for "nothing to
  // close" until the real open has filled in its own.
  ff->base.pMethods = nullptr;
  int rc = real_vfs->xOpen(real_vfs, name, ff->real(), flags, out_flags);
  const sqlite3_io_methods* m = ff->real()->pMethods;
  // The test is on the real file's methods rather than on rc: if a failed open still left methods
  // set, the wrapper gets them too, and SQLite's xClose reaches the real file.
  if (m == nullptr) return rc;
  // Offers no more than the real file has. A version 1 file given the version 2 table would have
  // its shared-memory calls forwarded to members its own table lacks.
  ff->base.pMethods = m->iVersion >= 3   ? &methods_v3
                      : m->iVersion == 2 ? &methods_v2
                                         : &methods_v1;
  return rc;
}

void install(long n) {
  real_vfs = sqlite3_vfs_find(nullptr);
  if (real_vfs == nullptr) return;
  // The copy keeps the default VFS's other functions, such as delete and access, and its
  // application data; only the fields set below differ.
  fault_vfs = *real_vfs;
  fault_vfs.zName = kVfsName;
  // SQLite allocates this many bytes for each file, so it must cover the header and the real
  // structure that real() finds behind it.
  fault_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + real_vfs->szOsFile;
  fault_vfs.xOpen = fault_open;
  fault_vfs.pNext = nullptr;
  calls_left.store(n);
  // The 0 keeps the default VFS as it was, so only a database opened by this name is affected. If
  // registration fails, clearing real_vfs makes store_vfs_name return null.
  if (sqlite3_vfs_register(&fault_vfs, 0) != SQLITE_OK) real_vfs = nullptr;
}

}  // namespace

const char* store_vfs_name() {
  static std::once_flag once;
  // Concurrent first callers wait here until the installation has ended, so the read of real_vfs
  // below sees its result. The environment is read once; a later change to it has no effect.
  std::call_once(once, [] {
    const char* text = std::getenv("KX_STORE_FAIL_WRITE");
    if (text == nullptr) return;
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    // The whole text must be a positive number: "3" installs the VFS, while "3x", "0" and "-1"
    // leave the default in use.
    if (end != text && *end == '\0' && n > 0) install(n);
  });
  return real_vfs != nullptr ? kVfsName : nullptr;
}

bool store_fault_injected() { return injected.load(); }

}  // namespace kx::qmgr

#else  // !KX_STORE_FAULTS

namespace kx::qmgr {
// The same two functions exist in either build, so callers need no conditional code of their own.
const char* store_vfs_name() { return nullptr; }
bool store_fault_injected() { return false; }
}  // namespace kx::qmgr

#endif
