// The few SQLite helpers the store and the users table share: a prepared
// statement that finalizes itself, binding and reading text, and a Status
// carrying SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>

#include "common/status.h"

namespace kx::qmgr {

// Error texts carry SQLite's own message.
inline Status sqlite_failure(sqlite3* db) {
  return Status::error(KXRC_UNEXPECTED_ERROR,
                       db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

inline void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()),
                    SQLITE_TRANSIENT);
}

inline void bind_blob(sqlite3_stmt* s, int i, const void* p, size_t n) {
  sqlite3_bind_blob64(s, i, p, n, SQLITE_TRANSIENT);
}

inline std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  int n = sqlite3_column_bytes(s, i);
  return t == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(t),
                                    static_cast<size_t>(n));
}

// A statement prepared for one use and finalized with this object; a
// failure to prepare is kept in status().
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      status_ = sqlite_failure(db);
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  const Status& status() const { return status_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  Status status_;
};

}  // namespace kx::qmgr
