// AVX2 quantiser, bit for bit the arithmetic of quant_scalar.cpp: 16
// coefficients per step, four steps per block, the accumulator kept in one
// register and stored once.

#include "quant.h"

#include "simd.h"

#if QO_X86_64

#include <immintrin.h>

#include <cstdint>

#include "quant_constants.h"

namespace {

using namespace qo::quant;

template <bool kAccumulate>
QO_AVX2 void QuantizeBlock(const int16_t* src, int16_t* dst, const uint16_t* mult, uint32_t* acc,
                           int32_t dc_pred) {
  __m256i sum = _mm256_setzero_si256();
  for (int s = 0; s < 4; ++s) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 16 * s));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mult + 16 * s));
    // 32-bit products from their low and high halves. mulhi reads w as
    // signed; for w >= 32768 (w - 65536 as int16) add c back into the high
    // half, so that any 16-bit multiplier gives the exact product.
    const __m256i lo = _mm256_mullo_epi16(c, w);
    const __m256i hi =
        _mm256_add_epi16(_mm256_mulhi_epi16(c, w), _mm256_and_si256(c, _mm256_srai_epi16(w, 15)));
    // Per 128-bit half: positions 0-3 / 8-11 and 4-7 / 12-15.
    const __m256i p0 = _mm256_unpacklo_epi16(lo, hi);
    const __m256i p1 = _mm256_unpackhi_epi16(lo, hi);
    // (p >> 9) + (p < 0): the logical shift by 31 is the sign bit as 0 or 1.
    __m256i l0 = _mm256_add_epi32(_mm256_srai_epi32(p0, kLevelShift), _mm256_srli_epi32(p0, 31));
    const __m256i l1 =
        _mm256_add_epi32(_mm256_srai_epi32(p1, kLevelShift), _mm256_srli_epi32(p1, 31));
    // packs_epi32 undoes the unpack order per half and saturates to int16.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 16 * s), _mm256_packs_epi32(l0, l1));
    if constexpr (kAccumulate) {
      if (s == 0) l0 = _mm256_sub_epi32(l0, _mm256_setr_epi32(dc_pred, 0, 0, 0, 0, 0, 0, 0));
      sum = _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_abs_epi32(l0), _mm256_abs_epi32(l1)));
    }
  }
  if constexpr (kAccumulate) {
    __m256i* lanes = reinterpret_cast<__m256i*>(acc);
    _mm256_storeu_si256(lanes, _mm256_add_epi32(_mm256_loadu_si256(lanes), sum));
  }
}

QO_AVX2 void QuantizeBlockAvx2(const int16_t* src, int16_t* dst, const uint16_t* mult,
                               uint32_t* acc, int32_t dc_pred) {
  if (acc) {
    QuantizeBlock<true>(src, dst, mult, acc, dc_pred);
  } else {
    QuantizeBlock<false>(src, dst, mult, nullptr, dc_pred);
  }
}

}  // namespace

void InitQuantKernelsAvx2(QuantKernels& k) { k.quantize = QuantizeBlockAvx2; }

#endif  // QO_X86_64
