// The records' default initialisers: byte for byte the records a program
// would build field by field, the same in C and in C++.
#include "record_defaults.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Takes the record's whole memory, padding included, so a stray byte anywhere makes two strings
// differ. The explicit length matters: without it the string would end at the first zero byte.
template <typename T>
std::string bytes(const T& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Clears with memset so that padding starts as zero too, since bytes() compares it; T must be a
// plain C struct.
template <typename T>
T zeroed() {
  T record;
  std::memset(&record, 0, sizeof record);
  return record;
}

KXOD expected_od() {
  KXOD od = zeroed<KXOD>();
  std::memcpy(od.Structid, KXOD_STRUC_ID, 4);
  od.Version = KX_RECORD_VERSION_1;
  od.ObjectType = KXOT_QUEUE;
  return od;
}

// A field not set here is expected to be zero, so a new nonzero default in KXMD_DEFAULT needs a
// line here as well.
KXMD expected_md() {
  KXMD md = zeroed<KXMD>();
  std::memcpy(md.Structid, KXMD_STRUC_ID, 4);
  md.Version = KX_RECORD_VERSION_1;
  md.MsgType = KXMT_DATAGRAM;
  md.Expiry = KX_EXPIRY_UNLIMITED;
  md.Encoding = KX_ENCODING_NATIVE;
  std::memcpy(md.Format, KX_FORMAT_NONE, KX_FORMAT_LENGTH);
  md.Priority = KX_PRIORITY_AS_QUEUE_DEFAULT;
  md.Persistence = KXPER_AS_QUEUE_DEFAULT;
  return md;
}

KXGMO expected_gmo() {
  KXGMO gmo = zeroed<KXGMO>();
  std::memcpy(gmo.Structid, KXGMO_STRUC_ID, 4);
  gmo.Version = KX_RECORD_VERSION_1;
  return gmo;
}

KXPMO expected_pmo() {
  KXPMO pmo = zeroed<KXPMO>();
  std::memcpy(pmo.Structid, KXPMO_STRUC_ID, 4);
  pmo.Version = KX_RECORD_VERSION_1;
  return pmo;
}

TEST(RecordDefaults, AreTheRecordsBuiltFieldByFieldInCAndCxx) {
  // Left uninitialised because kx_c_record_defaults assigns each record whole.
  KXOD c_od;
  KXMD c_md;
  KXGMO c_gmo;
  KXPMO c_pmo;
  kx_c_record_defaults(&c_od, &c_md, &c_gmo, &c_pmo);
  const KXOD od = KXOD_DEFAULT;
  const KXMD md = KXMD_DEFAULT;
  const KXGMO gmo = KXGMO_DEFAULT;
  const KXPMO pmo = KXPMO_DEFAULT;
  const struct {
    const char* record;
    std::string expected, cxx, c;
  } rows[] = {
      {"KXOD", bytes(expected_od()), bytes(od), bytes(c_od)},
      {"KXMD", bytes(expected_md()), bytes(md), bytes(c_md)},
      {"KXGMO", bytes(expected_gmo()), bytes(gmo), bytes(c_gmo)},
      {"KXPMO", bytes(expected_pmo()), bytes(pmo), bytes(c_pmo)},
  };
  // EXPECT rather than ASSERT, so one mismatch does not hide those in later rows.
  for (const auto& row : rows) {
    EXPECT_EQ(row.cxx, row.expected) << row.record << " in C++";
    EXPECT_EQ(row.c, row.expected) << row.record << " in C";
  }
}

// In C++ a default also resets a record that was used before.
TEST(RecordDefaults, ResetARecordByAssignment) {
  KXMD md = KXMD_DEFAULT;
  md.MsgId[0] = 1;
  md.Priority = 7;
  std::memcpy(md.ReplyToQ, "Q", 1);
  // The macro must also work on the right of an assignment, which replaces the whole record:
  // MsgId[0] goes from 1 back to 0.
  md = KXMD_DEFAULT;
  EXPECT_EQ(bytes(md), bytes(expected_md()));
  KXGMO gmo = KXGMO_DEFAULT;
  gmo.Options = KXGMO_WAIT;
  gmo.WaitInterval = 5;
  // Likewise, WaitInterval returns from 5 to 0.
  gmo = KXGMO_DEFAULT;
  EXPECT_EQ(bytes(gmo), bytes(expected_gmo()));
}

}  // namespace
