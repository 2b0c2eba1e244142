// Writes the fuzz target's seed corpus (wire_seed_frames.h) into
// wire_corpus/ (run: wire_seeds DIR). The files are kept in the tree; run
// this again when the protocol changes.
#include <fstream>
#include <iostream>
#include <string>

#include "wire_seed_frames.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: wire_seeds DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  for (const auto& [name, bytes] : kx::test::wire_seed_frames()) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
      std::cerr << "wire_seeds: cannot write " << dir << "/" << name << "\n";
      return 1;
    }
  }
  return 0;
}
