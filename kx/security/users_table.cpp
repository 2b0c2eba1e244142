/*
 * Converts user records to and from table rows and one-line text, and checks passwords against
 * stored verifiers. Reading a line splits it into a row and hands that to the row decoder, so both
 * forms are held to the same field rules. Verifier text is written and judged by the scram
 * functions alone. Errors about stored data name the user only once the name has passed
 * validation.
 */
#include "security/users_table.h"

#include "security/scram_internal.h"
#include "security/user_name.h"

namespace kx::security {
namespace {

Status damaged(const std::string& text) {
  return Status::error(KXRC_UNEXPECTED_ERROR, text);
}

// "user alice" for a valid name, "a user" otherwise: the name reaches the
// text only once it is known to hold nothing a log line could be fooled by.
std::string who(std::string_view name) {
  return valid_user_name(name) ? "user " + std::string(name)
                               : std::string("a user");
}

}  // namespace

Status make_user(std::string_view name, Role role, const Secret& password,
                 int iterations, UserRecord* out) {
  if (!valid_user_name(name)) {
    return Status::error(KXRC_NOT_AUTHORIZED,
                         "the user name is not 1 to 64 of A-Z a-z 0-9 . _ - @");
  }
  // The verifier is built in a local, so a failure leaves *out untouched.
  scram::Verifier verifier;
  Status st = scram::make_verifier(password, iterations, &verifier);
  if (!st.ok()) return st;
  out->name = std::string(name);
  out->role = role;
  out->verifier = verifier;
  return Status();
}

Status check_user(const UserRecord& record) {
  if (!valid_user_name(record.name)) {
    return damaged("users: a user's name is not a valid user name");
  }
  Role role;
  // The role is checked by a round trip through its text, the form in which a row stores it.
  if (!parse_role(role_name(record.role), &role)) {
    return damaged("users: " + who(record.name) + ": role not valid");
  }
  // The text form's own parser is the one definition of a valid verifier.
  scram::Verifier check;
  Status st =
      scram::parse_verifier(scram::format_verifier(record.verifier), &check);
  if (!st.ok()) return st.context("users: " + who(record.name));
  return Status();
}

UserRow to_row(const UserRecord& record) {
  return UserRow{record.name, role_name(record.role),
                 scram::format_verifier(record.verifier)};
}

Status from_row(const UserRow& row, UserRecord* out) {
  if (!valid_user_name(row.name)) {
    return damaged("users: a user's name is not a valid user name");
  }
  // Fields go straight into *out, so a later failure can leave it partly filled.
  if (!parse_role(row.role, &out->role)) {
    return damaged("users: " + who(row.name) +
                   ": role is not admin, monitor or app");
  }
  Status st = scram::parse_verifier(row.verifier, &out->verifier);
  if (!st.ok()) return st.context("users: " + who(row.name));
  out->name = row.name;
  return Status();
}

std::string format_user_line(const UserRecord& record) {
  UserRow row = to_row(record);
  return row.name + " " + row.role + " " + row.verifier;
}

Status parse_user_line(std::string_view line, UserRecord* out) {
  size_t first = line.find(' ');
  size_t second =
      first == std::string_view::npos ? first : line.find(' ', first + 1);
  // For "alice admin v", first is 5 and second is 11, which gives three fields; a missing second
  // blank or a third one is refused.
  if (second == std::string_view::npos ||
      line.find(' ', second + 1) != std::string_view::npos) {
    return damaged("users: a line is not \"name role verifier\"");
  }
  UserRow row{std::string(line.substr(0, first)),
              std::string(line.substr(first + 1, second - first - 1)),
              std::string(line.substr(second + 1))};
  return from_row(row, out);
}

bool password_matches(const scram::Verifier& verifier, const Secret& password) {
  // Derives again with the stored salt and iteration count, since another salt or count would give
  // other keys for the same password. A failed derivation counts as no match.
  scram::Verifier derived;
  if (!scram::derive_verifier(password, verifier.salt, verifier.iterations,
                              &derived)
           .ok()) {
    return false;
  }
  return scram::internal::equal_keys(derived.stored_key, verifier.stored_key);
}

}  // namespace kx::security
