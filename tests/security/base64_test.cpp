// Base64 as SCRAM and the stored verifiers need it: one text per byte string.
#include "security/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kx::security {
namespace {

TEST(Base64, EncodesAndDecodesTheRfcExamples) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> examples[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : examples) {
    EXPECT_EQ(base64_encode(bytes), text);
    // Starting from other text shows that decoding replaces the output, even with nothing for the
    // empty example.
    std::string decoded = "junk";
    ASSERT_TRUE(base64_decode(text, &decoded)) << text;
    EXPECT_EQ(decoded, bytes);
  }
  // Each byte value once, including NUL and those above 127, must survive the round trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string back;
  ASSERT_TRUE(base64_decode(base64_encode(all), &back));
  EXPECT_EQ(back, all);
}

// "Zh==" would give the same byte as "Zg==", since they differ only in bits that padding discards.
// Accepting both would give one byte string two texts.
TEST(Base64, RefusesEveryTextThatIsNotCanonical) {
  for (const char* bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "====", "Zm9v ", " Zm9v", "Zm 9v",
        "Zm9v\n", "Zm-v", "Zm_v", "Z=g=", "=Zg=", "Zm9vYg==Zm9v"}) {
    std::string out = "junk";
    // A refusal also has to empty the output.
    EXPECT_FALSE(base64_decode(bad, &out)) << bad;
    EXPECT_EQ(out, "") << bad;
  }
}

}  // namespace
}  // namespace kx::security
