// The decoder's dequantiser tables: the exact products weight x scale for
// every quantiser scale, looked up by the scale a macroblock carries.

#include "DNXHDDecoder.h"
#include "qscale_table.h"

void DNXHDDecoder::InitDequantTables(int32_t compression_id) {
  FillQscaleTable(qscale_table);
  const CidProfile* row = FindCidProfile(compression_id);
  if (row == nullptr) {
    // No row: every lookup misses, so no macroblock is dequantised.
    dequant_matrices.clear();
    return;
  }
  dequant_matrices.resize(kQscaleEntries);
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
  for (size_t i = 0; i < qscale_table.size() && i < dequant_matrices.size(); ++i) {
    if (qscale_table[i] == qscale)
      return luma ? dequant_matrices[i].luma : dequant_matrices[i].chroma;
  }
  return nullptr;
}
