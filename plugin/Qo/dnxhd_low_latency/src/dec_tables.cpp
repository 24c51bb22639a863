// The decoder's dequantiser tables: the exact products weight x scale for
// every quantiser scale, looked up by the scale a macroblock carries.

#include "DNXHDDecoder.h"
#include "qscale_table.h"

void DNXHDDecoder::InitDequantTables(int32_t compression_id) {
  FillQscaleTable(qscale_table);
  dequant_index.fill(-1);
  const CidProfile* row = FindCidProfile(compression_id);
  if (row == nullptr) {
    // No row: every lookup misses, so no macroblock is dequantised.
    dequant_matrices.clear();
    return;
  }
  dequant_matrices.resize(kQscaleEntries);
  // The scales are distinct and below 2048 (11 bits): a direct index gives
  // the entry that a search of qscale_table would find.
  for (int32_t i = kQscaleEntries - 1; i >= 0; --i) {
    if (qscale_table[i] < dequant_index.size())
      dequant_index[qscale_table[i]] = static_cast<int8_t>(i);
  }
  for (int32_t i = 0; i < kQscaleEntries; ++i) {
    const uint32_t s = qscale_table[i];
    DequantEntry& e = dequant_matrices[i];
    // The DC coefficient does not go through the table.
    e.luma[0] = e.chroma[0] = 0;
    for (int k = 1; k < 64; ++k) {
      e.luma[k] = row->luma_weights[k] * s;
      e.chroma[k] = row->chroma_weights[k] * s;
    }
  }
}

const uint32_t* DNXHDDecoder::GetDequantMatrix(uint32_t qscale, bool luma) const {
  // Called once per macroblock: a direct index, not a search.
  if (qscale >= dequant_index.size()) return nullptr;
  const int32_t i = dequant_index[qscale];
  if (i < 0 || static_cast<size_t>(i) >= dequant_matrices.size()) return nullptr;
  return luma ? dequant_matrices[static_cast<size_t>(i)].luma
              : dequant_matrices[static_cast<size_t>(i)].chroma;
}
