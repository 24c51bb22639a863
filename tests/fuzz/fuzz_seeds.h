#pragma once
// Seed inputs for the fuzz harnesses, made from the encoder's own rows and
// the profiles' own code tables, in the layouts of fuzz_common.h.

#include <cstdint>
#include <string>
#include <vector>

namespace qo_fuzz {

struct Seed {
  std::string name;
  std::vector<uint8_t> bytes;
};

// `small_only` keeps to pictures of at most 1280 x 720, for quick replays.
std::vector<Seed> RowDecoderSeeds(bool small_only);
std::vector<Seed> DecoderExportsSeeds(bool small_only);
std::vector<Seed> EncoderExportsSeeds(bool small_only);
std::vector<Seed> VlcBuilderSeeds();

}  // namespace qo_fuzz
