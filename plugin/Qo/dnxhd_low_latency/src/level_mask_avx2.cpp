// AVX2 nonzero masks, bit for bit those of level_mask_scalar.cpp.
//
// A signed saturating pack keeps every nonzero 16-bit level nonzero (it
// becomes 127 or -128 at worst) and every zero zero, so comparing the packed
// bytes with zero and gathering their top bits gives the mask. packs works
// per 128-bit half; the 64-bit permute puts the bytes back in level order.

#include "level_mask.h"

#include "simd.h"

#if QO_X86_64

#include <immintrin.h>

#include <cstdint>

namespace {

// Bit j set where byte j of the 32 levels' packed form is zero.
QO_AVX2 inline uint32_t ZeroBits32(const int16_t* levels) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(levels));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(levels + 16));
  // packs: a0-7 b0-7 | a8-15 b8-15; permute 0xD8: a0-7 a8-15 b0-7 b8-15.
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8);
  const __m256i zero = _mm256_cmpeq_epi8(packed, _mm256_setzero_si256());
  return static_cast<uint32_t>(_mm256_movemask_epi8(zero));
}

QO_AVX2 void NonzeroMasksAvx2(const int16_t* levels, int32_t blocks, uint64_t* masks) {
  for (int32_t b = 0; b < blocks; ++b, levels += 64) {
    const uint64_t zeros = ZeroBits32(levels) | static_cast<uint64_t>(ZeroBits32(levels + 32))
                                                    << 32;
    masks[b] = ~zeros;
  }
}

}  // namespace

void InitLevelMaskKernelsAvx2(LevelMaskKernels& k) { k.nonzero_masks = NonzeroMasksAvx2; }

#endif  // QO_X86_64
