// Replays the fuzz target's corpus (wire_corpus/) in the normal build: no
// input may crash the parser, and every seed named valid-* decodes whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wire_fuzz_one.h"

namespace {

TEST(WireCorpus, EveryInputParsesSafelyAndValidSeedsDecode) {
  namespace fs = std::filesystem;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(KX_WIRE_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    int good = kx::test::fuzz_wire_input(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::string name = entry.path().filename().string();
    if (name.rfind("valid-", 0) == 0) {
      EXPECT_GE(good, 1) << name;
    }
    if (name.rfind("bad-", 0) == 0) {
      EXPECT_EQ(good, 0) << name;
    }
    ++files;
  }
  EXPECT_GE(files, 10);
}

}  // namespace
