// What each role may open, which dynamic queue names it may give and which
// commands it may run: one table each; and whose a temporary queue is.
#include "security/roles.h"

#include <gtest/gtest.h>

#include <string>

#include "kx/kx.h"
#include "security/principal.h"

namespace kx::security {
namespace {

constexpr int32_t FIQ = KXOO_FAIL_IF_QUIESCING;
// The opens the package makes for every command.
constexpr int32_t kCommandPut = KXOO_OUTPUT | FIQ;
constexpr int32_t kReplyGet =
    KXOO_INPUT_EXCLUSIVE | KXOO_SAVE_ALL_CONTEXT | FIQ;

TEST(Roles, Opens) {
  struct Case {
    const char* queue;
    int32_t options;
    bool model;
    bool admin, monitor, app;
  } cases[] = {
      // Sending a command: put to the command queue, reply on a queue made
      // from a model.
      {"SYSTEM.ADMIN.COMMAND.QUEUE", kCommandPut, false, true, true, false},
      {"SYSTEM.KXSC.REPLY.QUEUE", kReplyGet, true, true, true, false},
      {"APP.REPLY.MODEL", kReplyGet, true, true, true, true},
      {"SYSTEM.ADMIN.COMMAND.QUEUE", KXOO_INPUT_SHARED, false, true, false,
       false},
      {"SYSTEM.ADMIN.COMMAND.QUEUE", KXOO_OUTPUT | KXOO_SET, false, true, false,
       false},
      {"SYSTEM.KXSC.REPLY.QUEUE", KXOO_OUTPUT, true, true, false, false},
      // Inquire anywhere, for monitor; app only outside SYSTEM.
      {"APP.Q", KXOO_INQUIRE, false, true, true, true},
      {"APP.Q", KXOO_INQUIRE | FIQ, false, true, true, true},
      {"SYSTEM.DEAD.LETTER.QUEUE", KXOO_INQUIRE, false, true, true, false},
      // An application's work.
      {"APP.Q", KXOO_OUTPUT, false, true, false, true},
      {"APP.Q", KXOO_INPUT_AS_QUEUE_DEFAULT, false, true, false, true},
      {"APP.Q", KXOO_INPUT_SHARED | FIQ, false, true, false, true},
      {"APP.Q", KXOO_INPUT_EXCLUSIVE, false, true, false, true},
      {"APP.Q", KXOO_BROWSE, false, true, false, true},
      {"APP.Q", KXOO_OUTPUT | KXOO_SAVE_ALL_CONTEXT, false, true, false, true},
      {"APP.Q", KXOO_OUTPUT | KXOO_INPUT_SHARED | KXOO_BROWSE | KXOO_INQUIRE,
       false, true, false, true},
      // Changing attributes is not an application's.
      {"APP.Q", KXOO_SET, false, true, false, false},
      {"APP.Q", KXOO_INQUIRE | KXOO_SET, false, true, false, false},
      // SYSTEM.* is the queue manager's, whatever the options.
      {"SYSTEM.DEAD.LETTER.QUEUE", KXOO_OUTPUT, false, true, false, false},
      {"SYSTEM.DEAD.LETTER.QUEUE", KXOO_BROWSE, false, true, false, false},
      {"SYSTEM.DEFAULT.LOCAL.QUEUE", KXOO_INPUT_SHARED, false, true, false,
       false},
      {"SYSTEM.", KXOO_OUTPUT, false, true, false, false},
      // Only the exact prefix: these are ordinary names.
      {"SYSTEMX.Q", KXOO_OUTPUT, false, true, false, true},
      {"system.q", KXOO_OUTPUT, false, true, false, true},
      // Options nobody has decided about yet.
      {"APP.Q", 0x100, false, true, false, false},
      {"APP.Q", KXOO_INQUIRE | 0x4000, false, true, false, false},
      {"APP.Q", 0, false, true, true, true},
  };
  for (const Case& c : cases) {
    OpenRequest r{c.queue, c.options, c.model};
    EXPECT_EQ(may_open(Role::admin, r), c.admin) << c.queue << " " << c.options;
    EXPECT_EQ(may_open(Role::monitor, r), c.monitor)
        << c.queue << " " << c.options;
    EXPECT_EQ(may_open(Role::app, r), c.app) << c.queue << " " << c.options;
  }
}

TEST(Roles, Commands) {
  struct Case {
    const char* verb;
    bool admin, monitor, app;
  } cases[] = {
      {"DISPLAY", true, true, false},  {"PING", true, true, false},
      {"DEFINE", true, false, false},  {"ALTER", true, false, false},
      {"DELETE", true, false, false},  {"CLEAR", true, false, false},
      {"display", true, false, false}, {"DIS", true, false, false},
      {"", true, false, false},        {"RESET", true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_command(Role::admin, c.verb), c.admin) << c.verb;
    EXPECT_EQ(may_command(Role::monitor, c.verb), c.monitor) << c.verb;
    EXPECT_EQ(may_command(Role::app, c.verb), c.app) << c.verb;
  }
}

// The name a role may give the queue an open of a model queue makes: only
// an admin names it whole; the others give a prefix the queue manager
// completes, never one of SYSTEM.
TEST(Roles, DynamicQueueNames) {
  struct Case {
    const char* dynamic_name;
    bool admin, others;
  } cases[] = {
      {"ZEPHCL.*", true, true},
      {"ZEPHSV.*", true, true},
      {"KXSC.*", true, true},
      {"ROLES.*", true, true},
      {"*", true, true},
      {"SYSTEMX.*", true, true},
      {"SYSTEM*", true, true},
      {"ORDERS.IN", true, false},
      {"SYSTEM.EVIL", true, false},
      {"SYSTEM.*", true, false},
      {"SYSTEM.KXSC.*", true, false},
      {"", true, false},
      {"A*B", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_name_dynamic_queue(Role::admin, c.dynamic_name), c.admin)
        << c.dynamic_name;
    for (Role role : {Role::monitor, Role::app}) {
      EXPECT_EQ(may_name_dynamic_queue(role, c.dynamic_name), c.others)
          << role_name(role) << " " << c.dynamic_name;
    }
  }
}

// Whose a temporary queue is: the same user however it connected, but not
// the owner's account and a TCP user named like it, nor a name only
// claimed, nor a principal without a name.
TEST(Principals, SameUser) {
  auto make = [](const char* user, Role role, bool owner, bool authenticated) {
    Principal p;
    p.user = user;
    p.role = role;
    p.owner = owner;
    p.authenticated = authenticated;
    return p;
  };
  const Principal bob_local = make("bob", Role::monitor, false, true);
  const Principal bob_tcp = make("bob", Role::admin, false, true);
  const Principal bob_claimed = make("bob", Role::admin, false, false);
  const Principal kx_owner = make("kx", Role::admin, true, true);
  const Principal kx_tcp = make("kx", Role::monitor, false, true);
  const Principal nobody = make("", Role::app, false, true);
  EXPECT_TRUE(same_user(bob_local, bob_tcp));
  EXPECT_FALSE(same_user(bob_local, bob_claimed));
  EXPECT_FALSE(same_user(kx_owner, kx_tcp));
  EXPECT_TRUE(same_user(kx_owner, kx_owner));
  EXPECT_FALSE(same_user(nobody, nobody));
  EXPECT_TRUE(is_administrator(kx_owner));
  EXPECT_TRUE(is_administrator(bob_tcp));
  EXPECT_FALSE(is_administrator(bob_local));
  EXPECT_FALSE(is_administrator(kx_tcp));
}

TEST(Roles, NamesRoundTrip) {
  for (Role role : {Role::admin, Role::monitor, Role::app}) {
    Role back = Role::admin;
    ASSERT_TRUE(parse_role(role_name(role), &back));
    EXPECT_EQ(back, role);
  }
  Role unchanged = Role::monitor;
  for (const char* bad : {"", "Admin", "ADMIN", "root", "admin ", "apps"}) {
    EXPECT_FALSE(parse_role(bad, &unchanged)) << bad;
    EXPECT_EQ(unchanged, Role::monitor);
  }
}

}  // namespace
}  // namespace kx::security
