// The users table's rows and lines: what the store keeps, checked field by
// field, and never the password.
#include "security/users_table.h"

#include <gtest/gtest.h>

#include <string>

#include "security/base64.h"

namespace kx::security {
namespace {

// Goes through make_user, so the tests start from records that passed its rules, at the lowest
// iteration count it accepts. A failure here is reported but does not stop the test, because the
// fatal ASSERT forms cannot be used in a function that returns a value.
UserRecord user(const char* name, Role role, const char* password) {
  Secret secret(password);
  UserRecord record;
  Status st = make_user(name, role, secret, scram::kMinIterations, &record);
  EXPECT_TRUE(st.ok()) << st.text();
  return record;
}

TEST(UsersTable, RowsAndLinesRoundTripWithoutThePassword) {
  for (Role role : {Role::admin, Role::monitor, Role::app}) {
    UserRecord record = user("alice", role, "tr0ub4dor&3");
    ASSERT_TRUE(check_user(record).ok());
    UserRow row = to_row(record);
    EXPECT_EQ(row.name, "alice");
    EXPECT_EQ(row.role, role_name(role));
    EXPECT_EQ(row.verifier, scram::format_verifier(record.verifier));
    std::string line = format_user_line(record);
    EXPECT_EQ(line, row.name + " " + row.role + " " + row.verifier);
    EXPECT_EQ(line.find("tr0ub4dor"), std::string::npos);
    // The verifier holds base64 text, so a password stored in encoded form would slip past the
    // plain search above.
    EXPECT_EQ(line.find(base64_encode("tr0ub4dor&3")), std::string::npos);

    // Form 0 reads the row back and form 1 the line, and both must give the same user.
    for (int form = 0; form < 2; ++form) {
      UserRecord back;
      Status st =
          form == 0 ? from_row(row, &back) : parse_user_line(line, &back);
      ASSERT_TRUE(st.ok()) << st.text();
      EXPECT_EQ(back.name, record.name);
      EXPECT_EQ(back.role, record.role);
      // Formatting the parsed verifier again must give the same text, so reading and writing lose
      // nothing.
      EXPECT_EQ(to_row(back).verifier, row.verifier);
      EXPECT_TRUE(password_matches(back.verifier, Secret("tr0ub4dor&3")));
      // One character differs from the real password, which shows that the match above is not
      // simply true for everything.
      EXPECT_FALSE(password_matches(back.verifier, Secret("tr0ub4dor&4")));
    }
  }
}

TEST(UsersTable, DamagedRowsAreRefusedNamingTheColumn) {
  // The cases start from valid columns and damage one, so a refusal can come only from that
  // column.
  UserRow good = to_row(user("bob", Role::monitor, "pencil"));
  struct Case {
    UserRow row;
    const char* text;
  } cases[] = {
      {{"", good.role, good.verifier},
       "users: a user's name is not a valid user name"},
      {{"bo b", good.role, good.verifier},
       "users: a user's name is not a valid user name"},
      {{"bob", "root", good.verifier},
       "users: user bob: role is not admin, monitor or app"},
      {{"bob", "Monitor", good.verifier},
       "users: user bob: role is not admin, monitor or app"},
      {{"bob", good.role, ""},
       "users: user bob: verifier: does not begin with SCRAM-SHA-256$"},
      {{"bob", good.role, good.verifier + "x"},
       "users: user bob: verifier: a key is not base64 of 32 bytes"},
      {{"bob", good.role, "SCRAM-SHA-256$1:c2FsdHNhbHQ=$a:b"},
       "users: user bob: verifier: iteration count out of range or not a "
       "number"},
  };
  // The texts are compared whole, so their wording is part of the contract. An invalid name is not
  // repeated in the message; a valid one is. The last case has count 1 and also keys too short for
  // 32 bytes, and its text shows that the count is reported first.
  for (const Case& c : cases) {
    UserRecord out;
    Status st = from_row(c.row, &out);
    EXPECT_EQ(st.reason(), KXRC_UNEXPECTED_ERROR) << c.text;
    EXPECT_EQ(st.text(), c.text);
  }
}

TEST(UsersTable, LinesAreExactlyThreeFields) {
  std::string line = format_user_line(user("carol", Role::app, "pencil"));
  UserRecord out;
  // The unchanged line must parse first, or the refusals below would prove nothing.
  ASSERT_TRUE(parse_user_line(line, &out).ok());
  // Covers an empty line, a missing field, a blank before, after or doubled between fields, a
  // fourth field, and tabs as separators. The text after the last blank is the verifier.
  for (const std::string& bad :
       {std::string(""), std::string("carol app"), " " + line, line + " ",
        "carol  app " + line.substr(line.rfind(' ') + 1), line + " extra",
        "carol\tapp\t" + line.substr(line.rfind(' ') + 1)}) {
    Status st = parse_user_line(bad, &out);
    EXPECT_EQ(st.reason(), KXRC_UNEXPECTED_ERROR) << bad;
  }
}

TEST(UsersTable, NewUsersFollowTheRules) {
  UserRecord out;
  // A marker that shows whether a refused make_user wrote to its output.
  out.name = "untouched";
  struct Case {
    const char* name;
    const char* password;
    int iterations;
    const char* text;
  } cases[] = {
      {"a b", "pencil", scram::kMinIterations,
       "the user name is not 1 to 64 of A-Z a-z 0-9 . _ - @"},
      {"dave", "", scram::kMinIterations, "the password is empty"},
      {"dave", "pen\ncil", scram::kMinIterations,
       "the password holds a control character"},
      {"dave", "pencil", 1000,
       "iteration count out of range (4096 to "
       "10000000)"},
  };
  for (const Case& c : cases) {
    Status st =
        make_user(c.name, Role::app, Secret(c.password), c.iterations, &out);
    // Refused input for a new user gives this reason, while damaged stored rows and lines give
    // KXRC_UNEXPECTED_ERROR.
    EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED) << c.name;
    EXPECT_EQ(st.text(), c.text);
    EXPECT_EQ(out.name, "untouched");
  }
  // Two users with one password share nothing an observer could match.
  UserRecord a = user("erin", Role::app, "same");
  UserRecord b = user("frank", Role::app, "same");
  EXPECT_NE(a.verifier.salt, b.verifier.salt);
  // Password and iteration count are equal here, so the stored keys differ because the salts do.
  EXPECT_NE(a.verifier.stored_key, b.verifier.stored_key);

  UserRecord bad = a;
  bad.role = static_cast<Role>(7);
  EXPECT_EQ(check_user(bad).text(), "users: user erin: role not valid");
  // Starts again from the valid record, so that the salt is the only fault left.
  bad = a;
  bad.verifier.salt = "short";
  EXPECT_EQ(check_user(bad).reason(), KXRC_UNEXPECTED_ERROR);
}

}  // namespace
}  // namespace kx::security
