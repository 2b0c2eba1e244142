// Store write failures on purpose, for the tests: an SQLite VFS that
// passes everything to the default VFS except that the Nth xWrite or xSync
// (both counted together, over every file of the database) fails once, with
// SQLITE_IOERR_WRITE or SQLITE_IOERR_FSYNC.
//
// Built only with -DZEPH_STORE_FAULTS=ON (the default, so that the tests
// can use it; a packaging build turns it off and this file then does
// nothing). Even then it is used only when the queue manager is started
// with KX_STORE_FAIL_WRITE=N in its environment, read nowhere else.
#ifndef KX_QMGR_STORE_FAULTS_H
#define KX_QMGR_STORE_FAULTS_H

namespace kx::qmgr {

// The name of the VFS to open the database with: the failing one when it
// is built in and asked for (registered on the first call), else nullptr
// (SQLite's default).
const char* store_vfs_name();

// True once the failure has been injected.
bool store_fault_injected();

}  // namespace kx::qmgr

#endif  // KX_QMGR_STORE_FAULTS_H
