// Facts about the interpreter that the package relies on, observed through
// the real interpreter embedded in this test.

#include <gtest/gtest.h>

#include <cstring>

#include "rexx_embed.h"

namespace {

ULONG observed_return_buffer = 0;
bool observed_return_pointer = false;

APIRET APIENTRY record_return_buffer(PCSZ, ULONG, PRXSTRING, PCSZ,
                                     PRXSTRING result) {
  observed_return_buffer = result->strlength;
  observed_return_pointer = result->strptr != nullptr;
  memcpy(result->strptr, "ok", 2);
  result->strlength = 2;
  return 0;
}

// The return string an external function receives comes with a buffer of
// 256 bytes: every result string of the package fits in it.
TEST(Interpreter, SuppliesA256ByteReturnBuffer) {
  zeph_test::RexxRunOptions options;
  options.native_functions.push_back({"RECORDRET", &record_return_buffer});
  const zeph_test::RexxRun run =
      zeph_test::run_rexx("return RECORDRET()", options);
  ASSERT_EQ(run.start_code, 0);
  EXPECT_EQ(run.result, "ok");
  EXPECT_TRUE(observed_return_pointer);
  EXPECT_EQ(observed_return_buffer, 256u);
}

// ULONG, the type of the SAA lengths and of the function result, is 64 bits
// wide in this interpreter's header.
TEST(Interpreter, UlongIs64Bits) { EXPECT_EQ(sizeof(ULONG), 8u); }

}  // namespace
