// Replays, in every build, each input the fuzzers once failed on (saved
// under tests/data/fuzz-regressions/<harness>/), and the quick seeds of each
// harness. The harness entry functions are compiled in as plain functions;
// a harness check that fails ends the program with its message, as it ends
// the fuzzer.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The harnesses share one entry name, so each include is wrapped in a define that renames it. Four
// distinct functions can then sit in this one program, and each undef clears the way for the next
// name.
#define LLVMFuzzerTestOneInput QoFuzzRowDecoder
#include "fuzz/fuzz_row_decoder.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput QoFuzzDecoderExports
#include "fuzz/fuzz_decoder_exports.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput QoFuzzEncoderExports
#include "fuzz/fuzz_encoder_exports.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput QoFuzzVlcBuilder
#include "fuzz/fuzz_vlc_builder.cpp"
#undef LLVMFuzzerTestOneInput
#include "fuzz/fuzz_seeds.cpp"

namespace {

struct Harness {
  // Also the directory under fuzz-regressions that SavedInputs reads, so renaming one means
  // renaming the other.
  const char* name;
  int (*entry)(const uint8_t*, size_t);
  std::vector<qo_fuzz::Seed> (*seeds)();
};

// The lambdas capture nothing, so they convert to plain function pointers, and they hide that
// VlcBuilderSeeds takes no argument while the others take a bool.
const Harness kHarnesses[] = {
    {"row_decoder", &QoFuzzRowDecoder, [] { return qo_fuzz::RowDecoderSeeds(true); }},
    {"decoder_exports", &QoFuzzDecoderExports, [] { return qo_fuzz::DecoderExportsSeeds(true); }},
    {"encoder_exports", &QoFuzzEncoderExports, [] { return qo_fuzz::EncoderExportsSeeds(true); }},
    {"vlc_builder", &QoFuzzVlcBuilder, [] { return qo_fuzz::VlcBuilderSeeds(); }},
};

// Lets gtest print a parameter by name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Harness& h) { return os << h.name; }

// Binary mode keeps the bytes exact on Windows; a file that cannot be opened gives an empty
// vector.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplayTest : public ::testing::TestWithParam<Harness> {};

TEST_P(FuzzReplayTest, SavedInputs) {
  const std::filesystem::path dir =
      std::filesystem::path(QO_TEST_DATA_DIR) / "fuzz-regressions" / GetParam().name;
  std::vector<std::filesystem::path> files;
  // Iterating a directory that does not exist would throw; here it leaves the list empty and the
  // test is skipped below.
  if (std::filesystem::is_directory(dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting keeps the replay order the same everywhere.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::printf("replaying %s\n", file.filename().string().c_str());
    const std::vector<uint8_t> bytes = ReadFile(file);
    GetParam().entry(bytes.data(), bytes.size());
  }
  if (files.empty()) GTEST_SKIP() << "no saved inputs for " << GetParam().name;
}

TEST_P(FuzzReplayTest, QuickSeeds) {
  const std::vector<qo_fuzz::Seed> seeds = GetParam().seeds();
  // Without seeds both loops would pass having run nothing.
  ASSERT_FALSE(seeds.empty());
  for (const qo_fuzz::Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    GetParam().entry(seed.bytes.data(), seed.bytes.size());
  }
  // Inputs cut short anywhere are complete test cases too.
  for (const qo_fuzz::Seed& seed : seeds) {
    // The min below caps cuts longer than the seed: 3 bytes give lengths 0, 1, 3 and 1.
    for (const size_t length : {size_t{0}, size_t{1}, size_t{5}, seed.bytes.size() / 2}) {
      SCOPED_TRACE(seed.name + " cut to " + std::to_string(length));
      GetParam().entry(seed.bytes.data(), std::min(length, seed.bytes.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzReplayTest, ::testing::ValuesIn(kHarnesses),
                         [](const ::testing::TestParamInfo<Harness>& info) {
                           // Test name suffixes must be unique and hold only letters, digits and
                           // underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
