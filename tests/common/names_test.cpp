// The name rules that every part of the platform applies before a name
// reaches a file path, an SQL statement or a reply queue lookup.
#include "common/names.h"

#include <gtest/gtest.h>

#include <string>

namespace kx::names {
namespace {

// Pins down which names are accepted and how they move in and out of fixed-length fields.
// Queue-manager names are held to a stricter rule than other names, since one made up of periods
// is refused. The field checks write with to_field and read the same bytes back with from_field.
TEST(Names, AcceptedAndRefused) {
  EXPECT_TRUE(valid_name("A"));
  EXPECT_TRUE(valid_name("a.B_%9"));
  EXPECT_TRUE(valid_name(std::string(48, 'Q')));
  // The limit lies between these two lines: 48 characters pass and 49 do not.
  EXPECT_FALSE(valid_name(std::string(49, 'Q')));
  EXPECT_FALSE(valid_name(""));
  for (const char* bad :
       {"A B", "A/B", "A*", "A'", "A;DROP", "..\\x", "A\xe9"}) {
    EXPECT_FALSE(valid_name(bad)) << bad;
  }
}

TEST(Names, QueueManagerNamesAreNeverOnlyPeriods) {
  for (const char* good : {"QM1", ".QM", "QM.", "A..B", "%", "_"}) {
    EXPECT_TRUE(valid_qmgr_name(good)) << good;
  }
  for (const char* bad : {".", "..", "...", "....", "", "A/B", "../QM"}) {
    EXPECT_FALSE(valid_qmgr_name(bad)) << bad;
  }
  EXPECT_FALSE(valid_qmgr_name(std::string(48, '.')));
  EXPECT_TRUE(valid_name("..")) << "a queue may still be named so";
}

TEST(Names, FieldsCarryNamesWithoutTheirPadding) {
  // The field has no room set aside for a terminator, so its size goes along with it.
  char field[8];
  to_field("AB", field, sizeof field, ' ');
  EXPECT_EQ(std::string(field, sizeof field), "AB      ");
  EXPECT_EQ(from_field(field, sizeof field), "AB");
  to_field("AB", field, sizeof field, '\0');
  EXPECT_EQ(from_field(field, sizeof field), "AB");
  // Ten characters do not fit in eight, so the last two are dropped without an error.
  to_field("ABCDEFGHIJ", field, sizeof field, ' ');
  EXPECT_EQ(from_field(field, sizeof field), "ABCDEFGH");
  // A blank inside the name survives; the five behind it are padding.
  to_field("A B", field, sizeof field, ' ');
  EXPECT_EQ(from_field(field, sizeof field), "A B");
}

}  // namespace
}  // namespace kx::names
