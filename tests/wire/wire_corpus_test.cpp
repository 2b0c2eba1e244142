// Replays the fuzz target's corpus (wire_corpus/) in the normal build: no
// input may crash the parser, and every seed named valid-* decodes whole.
// The seeds are golden frames too: the encoders must still make each of
// them, byte for byte, from the same messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "wire_fuzz_one.h"
#include "wire_seed_frames.h"

namespace {

using kx::test::read_file;

TEST(WireCorpus, EveryInputParsesSafelyAndValidSeedsDecode) {
  namespace fs = std::filesystem;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(KX_WIRE_CORPUS_DIR)) {
    const std::string bytes = read_file(entry.path());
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

TEST(WireCorpus, EncodersStillMakeEveryCommittedSeed) {
  const auto seeds = kx::test::wire_seed_frames();
  EXPECT_GE(seeds.size(), 20u);
  for (const auto& [name, bytes] : seeds) {
    const std::filesystem::path path =
        std::filesystem::path(KX_WIRE_CORPUS_DIR) / name;
    ASSERT_TRUE(std::filesystem::exists(path)) << name;
    EXPECT_EQ(read_file(path), bytes) << name;
  }
}

}  // namespace
