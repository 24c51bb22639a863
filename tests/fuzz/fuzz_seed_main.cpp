// Writes the seed corpora of the fuzz harnesses: qo_fuzz_seeds <dir> makes
// <dir>/<harness>/<seed> for every harness.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_seeds.h"

namespace {

// Writes each list of seeds as raw binary files, one directory per harness, and turns the outcome
// into the exit code: 0, 1 when a directory or file fails, 2 for wrong usage.
bool WriteAll(const std::filesystem::path& dir, const std::vector<qo_fuzz::Seed>& seeds) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  // A directory that already exists is no error, so a second run replaces files of the same name.
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.string().c_str(), error.message().c_str());
    return false;
  }
  for (const qo_fuzz::Seed& seed : seeds) {
    std::ofstream out(dir / seed.name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.bytes.data()),
              static_cast<std::streamsize>(seed.bytes.size()));
    // A failed open is caught here too, because write does nothing on a failed stream.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir / seed.name).string().c_str());
      return false;
    }
  }
  std::printf("%s: %zu seeds\n", dir.string().c_str(), seeds.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // The first list that fails stops the rest; false asks for the large geometries as well.
  const bool ok = WriteAll(root / "row_decoder", qo_fuzz::RowDecoderSeeds(false)) &&
                  WriteAll(root / "decoder_exports", qo_fuzz::DecoderExportsSeeds(false)) &&
                  WriteAll(root / "encoder_exports", qo_fuzz::EncoderExportsSeeds(false)) &&
                  WriteAll(root / "vlc_builder", qo_fuzz::VlcBuilderSeeds());
  return ok ? 0 : 1;
}
