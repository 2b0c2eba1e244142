// Secrets in memory and the user-name rule.
#include "security/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "security/user_name.h"

namespace kx::security {
namespace {

// A Secret goes from a to b by move construction and from b to c by move assignment. Each source
// is checked right after its move, so a move that merely copied would fail here.
TEST(Secret, MovesOwnershipAndEmptiesWhatItLeaves) {
  Secret a("pencil");
  EXPECT_EQ(a.view(), "pencil");
  Secret b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the point
  EXPECT_EQ(b.view(), "pencil");
  Secret c;
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.view(), "pencil");
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.size(), 0u);
}

TEST(Secret, TakeWipesTheBufferItCameFrom) {
  std::string line = "a password longer than any short-string buffer";
  // The capacity is noted before take() so that the later comparison can show the old buffer is
  // still the one in place.
  const size_t capacity = line.capacity();
  Secret s = Secret::take(&line);
  EXPECT_EQ(s.view(), "a password longer than any short-string buffer");
  EXPECT_TRUE(line.empty());
  // wipe() keeps the buffer, so what it held can be looked at: all zeros.
  ASSERT_EQ(line.capacity(), capacity);
  const char* bytes = line.data();
  for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(bytes[i], '\0') << i;
}

TEST(UserName, AcceptedAndRefused) {
  for (const char* good :
       {"a", "alice", "Bob.Smith", "svc_kx-1", "ops@example.org", "0"}) {
    EXPECT_TRUE(valid_user_name(good)) << good;
  }
  // The length limit from both sides: 64 characters pass and 65 do not.
  EXPECT_TRUE(valid_user_name(std::string(64, 'u')));
  EXPECT_FALSE(valid_user_name(std::string(65, 'u')));
  // The last name ends in the two UTF-8 bytes of an accented letter, so letters outside ASCII are
  // refused too.
  for (const char* bad : {"", "a b", "a,b", "a=b", "a/b", "a'b", "a\"b", "a\tb",
                          "a;b", "a:b", "caf\xc3\xa9"}) {
    EXPECT_FALSE(valid_user_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace kx::security
