// A queue manager's users as its store keeps them: name, role and SCRAM
// verifier (salt, iteration count, StoredKey, ServerKey), never the
// password. This is the codec and the rules only; the store decides where
// the rows live.
//
// A row is three text columns, as an SQLite table holds them (kUsersTable):
//
//   name      a user name (security/user_name.h), the key
//   role      "admin", "monitor" or "app" (security/roles.h)
//   verifier  scram::format_verifier's text
//
// and the same three fields, separated by one blank, are a user's line
// ("alice admin SCRAM-SHA-256$100000:...") for copying users from one
// queue manager to another. Neither form holds anything that lets someone
// log in: what an attacker gets from a copy is an offline guessing target
// at the verifier's iteration count per guess.
//
// Decoding checks every field; a row that fails is damage of the store
// (KXRC_UNEXPECTED_ERROR), and its text names the user (when the name is
// valid) and the column, never a key.
//
// Thread-safety: reentrant; no state.
#ifndef KX_SECURITY_USERS_TABLE_H
#define KX_SECURITY_USERS_TABLE_H

#include <string>
#include <string_view>

#include "common/status.h"
#include "security/roles.h"
#include "security/scram.h"
#include "security/secret.h"

namespace kx::security {

// The table the store keeps users in.
constexpr const char* kUsersTable =
    "CREATE TABLE IF NOT EXISTS users ("
    "name TEXT PRIMARY KEY NOT NULL, "
    "role TEXT NOT NULL, "
    "verifier TEXT NOT NULL)";

struct UserRecord {
  std::string name;
  Role role = Role::app;
  scram::Verifier verifier;
};

struct UserRow {
  std::string name;
  std::string role;
  std::string verifier;
};

// A new user record: `password` turned into a verifier with a fresh salt
// and `iterations`. Ok: *out holds it. Errors (KXRC_NOT_AUTHORIZED, *out
// unchanged): an invalid user name, a password that breaks the rule
// (scram::check_password), a count out of range; KXRC_UNEXPECTED_ERROR
// when OpenSSL failed.
Status make_user(std::string_view name, Role role, const Secret& password,
                 int iterations, UserRecord* out);

// Ok when every field of `record` is valid (what from_row would accept);
// otherwise KXRC_UNEXPECTED_ERROR with a text that names the field.
Status check_user(const UserRecord& record);

// The row of a valid record.
UserRow to_row(const UserRecord& record);
// The record of a row. Ok: *out holds it. Error: KXRC_UNEXPECTED_ERROR
// (see above); *out is unspecified.
Status from_row(const UserRow& row, UserRecord* out);

// A user's line (see above), and back. parse_user_line refuses anything
// but exactly three fields separated by single blanks, each valid.
std::string format_user_line(const UserRecord& record);
Status parse_user_line(std::string_view line, UserRecord* out);

// True when `password` is the password of `verifier` (the StoredKeys are
// compared in constant time): for a tool that asks for the old password
// before it sets a new one. Costs one PBKDF2 at the verifier's count.
bool password_matches(const scram::Verifier& verifier, const Secret& password);

}  // namespace kx::security

#endif  // KX_SECURITY_USERS_TABLE_H
