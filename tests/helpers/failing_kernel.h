#pragma once
// A band failure on demand: an encoder whose nonzero-mask kernel (the row
// coder's, called once per group on whichever worker codes it) throws at a
// chosen call and otherwise runs the kernel it replaced.

#include <atomic>
#include <stdexcept>

#include "DNXHDEncoder.h"

namespace qo_test {

// Calls left before the throw; -1 never throws. Below -1 after a throw.
inline std::atomic<int> g_mask_calls_before_throw{-1};
inline NonzeroMasksFn g_replaced_masks = nullptr;

inline void MasksThatThrow(const int16_t* levels, int32_t blocks, uint64_t* masks) {
  if (g_mask_calls_before_throw.fetch_sub(1) == 0) throw std::runtime_error("band failed");
  g_replaced_masks(levels, blocks, masks);
}

inline void InjectFailingMasks(DNXHDEncoder& encoder) {
  g_replaced_masks = encoder.dsp.level_mask.nonzero_masks;
  encoder.dsp.level_mask.nonzero_masks = &MasksThatThrow;
}

}  // namespace qo_test
