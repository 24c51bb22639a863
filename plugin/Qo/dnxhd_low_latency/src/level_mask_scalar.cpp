// Scalar nonzero masks: the fallback on processors without AVX2 and the
// reference that the AVX2 twin is held to.

#include <cstdint>

#include "level_mask.h"

namespace {

void NonzeroMasksScalar(const int16_t* levels, int32_t blocks, uint64_t* masks) {
  for (int32_t b = 0; b < blocks; ++b, levels += 64) {
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(levels[i] != 0) << i;
    masks[b] = mask;
  }
}

}  // namespace

void InitLevelMaskKernelsScalar(LevelMaskKernels& k) { k.nonzero_masks = NonzeroMasksScalar; }
