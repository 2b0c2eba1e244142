// SQLite's own durable commit rate on this machine: one-row commits into a
// database in WAL mode with synchronous=FULL, the settings the queue manager
// stores persistent messages with. bench/run sets the queue manager's
// persistent-put rate beside it.
//
//   sqlite_commit_rate DIRECTORY COMMITS [SIZE]
//
// Creates DIRECTORY/commit_rate.db (removed afterwards), makes COMMITS
// commits of one SIZE-byte row each (default 100) and prints
//   RESULT sqlite.full.commit  us    mean time of one commit
//   RESULT sqlite.full.rate    n/s   commits per second
// Exit status 0 on success, 1 when SQLite failed, 2 on bad arguments.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    fprintf(stderr, "sqlite: %s: %s\n", sql, error ? error : "?");
    sqlite3_free(error);
    return false;
  }
  return true;
}

// Runs the commits; the mean microseconds per commit in *mean.
bool run_commits(sqlite3* db, long commits, size_t size, double* mean) {
  if (!exec(db, "PRAGMA journal_mode=WAL") ||
      !exec(db, "PRAGMA synchronous=FULL") ||
      !exec(db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, body BLOB)")) {
    return false;
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO rows (body) VALUES (?1)", -1, &insert,
                         nullptr) != SQLITE_OK) {
    return false;
  }
  const std::vector<char> body(size, 'x');
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < commits && ok; ++i) {
    // Autocommit: each INSERT is its own transaction, committed durably.
    ok =
        sqlite3_bind_blob(insert, 1, body.data(), static_cast<int>(body.size()),
                          SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(insert) == SQLITE_DONE &&
        sqlite3_reset(insert) == SQLITE_OK;
  }
  *mean = std::chrono::duration<double, std::micro>(
              std::chrono::steady_clock::now() - start)
              .count() /
          static_cast<double>(commits);
  sqlite3_finalize(insert);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s DIRECTORY COMMITS [SIZE]\n", argv[0]);
    return 2;
  }
  const long commits = strtol(argv[2], nullptr, 10);
  const long size = argc == 4 ? strtol(argv[3], nullptr, 10) : 100;
  if (commits <= 0 || size < 0) {
    fprintf(stderr, "%s: COMMITS must be positive\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/commit_rate.db";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    unlink((path + suffix).c_str());
  }
  sqlite3* db = nullptr;
  double mean = 0;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            run_commits(db, commits, static_cast<size_t>(size), &mean);
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    unlink((path + suffix).c_str());
  }
  if (!ok) return 1;
  printf("RESULT sqlite.full.commit %.3f\n", mean);
  printf("RESULT sqlite.full.rate %.1f\n", 1e6 / mean);
  return 0;
}
