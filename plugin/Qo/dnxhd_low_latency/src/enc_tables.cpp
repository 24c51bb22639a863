// The encoder's working tables, built once per Init from the profile row:
// quantiser scales, multipliers per quantiser index, and the AC and run codes
// rearranged so that the row coder indexes them directly.

#include "DNXHDEncoder.h"
#include "cid_table_sizes.h"
#include "qscale_table.h"

void DNXHDEncoder::InitCidTables(int32_t compression_id) {
  profile = FindCidProfile(compression_id);
  FillQscaleTable(qscale_table);
  if (profile == nullptr) {
    // No row, nothing to code with: GetQuantMatrix then finds no entry.
    quant_matrices.clear();
    ac_vlc_lengths.clear();
    ac_vlc_codes.clear();
    run_vlc_lengths.clear();
    run_vlc_codes.clear();
    return;
  }

  quant_matrices.resize(kQscaleEntries);
  for (int32_t i = 0; i < kQscaleEntries; ++i) {
    const uint32_t s = qscale_table[i];
    QuantEntry& e = quant_matrices[i];
    e.luma[0] = e.chroma[0] = 512;  // DC: the same at every index
    // 16384 / (w * s), truncated: the exact integer quotient (the product is
    // at most 255 * 1024, and every weight from position 1 on is positive).
    for (int k = 1; k < 64; ++k) {
      e.luma[k] = static_cast<uint16_t>(16384u / (profile->luma_weights[k] * s));
      e.chroma[k] = static_cast<uint16_t>(16384u / (profile->chroma_weights[k] * s));
    }
  }

  run_vlc_lengths.assign(kRunCodeCount, 0);
  run_vlc_codes.assign(kRunCodeCount, 0);
  for (int32_t r = 1; r <= kRunCodeCount; ++r) {
    for (int32_t j = 0; j < kRunCodeCount; ++j) {
      if (profile->run_values[j] == r) {
        run_vlc_lengths[r - 1] = profile->run_lengths[j];
        run_vlc_codes[r - 1] = profile->run_codes[j];
        break;
      }
    }
  }

  // AC index i (kAcVlcIndices): the code of its level, run flag and escape.
  ac_vlc_lengths.assign(kAcVlcIndices, 0);
  ac_vlc_codes.assign(kAcVlcIndices, 0);
  for (int32_t i = 0; i < kAcVlcIndices; ++i) {
    const int32_t level = ((i >> 1) % 64) + 1;
    const int32_t flags = (i >= 128 ? 1 : 0) + (i % 2 == 1 ? 2 : 0);
    for (int32_t j = 0; j < kAcCodeCount; ++j) {
      if (profile->ac_symbols[2 * j] == 2 * level + 1 && profile->ac_symbols[2 * j + 1] == flags) {
        ac_vlc_lengths[i] = profile->ac_lengths[j];
        ac_vlc_codes[i] = profile->ac_codes[j];
        break;
      }
    }
  }
}

const uint16_t* DNXHDEncoder::GetQuantMatrix(int32_t q, bool luma) const {
  if (q < 0 || q >= kQscaleEntries || static_cast<size_t>(q) >= quant_matrices.size())
    return nullptr;
  return luma ? quant_matrices[q].luma : quant_matrices[q].chroma;
}
