// KXSERVER as libkxclient reads it and kxsc names it.
#include "common/address.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace kx {
namespace {

// Checks that address::parse splits a host and port string, that address::display joins the parts
// again, and that address::server_address chooses between KXSERVER and a default built from the
// given port. Refused table rows end after the parse, so their empty host and port are not
// compared. The second test changes the process environment step by step, so its checks depend on
// their order.
TEST(Address, ParsesHostPortAndBracketedIpv6) {
  struct Case {
    const char* value;
    bool valid;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:1960", true, "127.0.0.1", "1960"},
      {"qm.example:65535", true, "qm.example", "65535"},
      {"[::1]:1", true, "::1", "1"},
      {"nonsense", false, "", ""},
      {"host:", false, "", ""},
      {":1960", false, "", ""},
      {"::1:1960", false, "", ""},
      {"[::1]1960", false, "", ""},
      {"[::1", false, "", ""},
      {"host:0", false, "", ""},
      {"host:65536", false, "", ""},
      {"host:19x0", false, "", ""},
      {"host:123456", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string host, port;
    ASSERT_EQ(address::parse(c.value, &host, &port), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    // Joining has to put back the brackets that parsing took off: "[::1]:1" gives host ::1 and
    // port 1, then displays as "[::1]:1" again.
    EXPECT_EQ(address::display(host, port), c.value);
  }
}

TEST(Address, ServerComesFromKxserverOrTheDefault) {
  ::unsetenv("KXSERVER");
  address::Server server = address::server_address(1960);
  EXPECT_TRUE(server.valid);
  EXPECT_FALSE(server.from_environment);
  EXPECT_EQ(address::display(server.host, server.port), "127.0.0.1:1960");

  ::setenv("KXSERVER", "", 1);
  // A variable set to an empty string counts as not set.
  EXPECT_FALSE(address::server_address(1960).from_environment);

  ::setenv("KXSERVER", "[::1]:4000", 1);
  server = address::server_address(1960);
  EXPECT_TRUE(server.valid && server.from_environment);
  EXPECT_EQ(server.host, "::1");
  EXPECT_EQ(server.port, "4000");

  ::setenv("KXSERVER", "nonsense", 1);
  server = address::server_address(1960);
  // A malformed setting is reported as invalid and keeps its text, rather than giving way to the
  // default.
  EXPECT_FALSE(server.valid);
  EXPECT_TRUE(server.from_environment);
  EXPECT_EQ(server.setting, "nonsense");
  ::unsetenv("KXSERVER");
}

}  // namespace
}  // namespace kx
