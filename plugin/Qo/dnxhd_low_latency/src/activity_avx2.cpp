// AVX2 block activity (16-bit form), bit for bit the arithmetic of
// activity_scalar.cpp: the sixteen partial sums S[j] sit in the sixteen
// 16-bit lanes of one register (wrapping adds, abs(-32768) = 0x8000) and are
// widened once per block into the eight 32-bit accumulator lanes.

#include "activity.h"

#include "simd.h"

#if QO_X86_64

#include <immintrin.h>

#include <cstdint>

#include "dct.h"

namespace {

QO_AVX2 void BlockActivityAvx2(const int16_t* coef, uint32_t* acc, int16_t dc_pred) {
  if (!acc) return;
  const __m256i* rows = reinterpret_cast<const __m256i*>(coef);
  // Positions j, j + 16, j + 32, j + 48 share lane j of the four registers.
  const __m256i r0 =
      _mm256_sub_epi16(_mm256_loadu_si256(rows),
                       _mm256_setr_epi16(dc_pred, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i s = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_abs_epi16(r0), _mm256_abs_epi16(_mm256_loadu_si256(rows + 1))),
      _mm256_add_epi16(_mm256_abs_epi16(_mm256_loadu_si256(rows + 2)),
                       _mm256_abs_epi16(_mm256_loadu_si256(rows + 3))));
  // Zero-extension per 128-bit half: unpacklo gives S0-3 | S8-11, unpackhi
  // S4-7 | S12-15; their sum is S[i] + S[i+4] | S[8+i] + S[12+i].
  const __m256i zero = _mm256_setzero_si256();
  const __m256i widened =
      _mm256_add_epi32(_mm256_unpacklo_epi16(s, zero), _mm256_unpackhi_epi16(s, zero));
  __m256i* lanes = reinterpret_cast<__m256i*>(acc);
  _mm256_storeu_si256(lanes, _mm256_add_epi32(_mm256_loadu_si256(lanes), widened));
}

QO_AVX2 void ForwardDctActivityAvx2(const int16_t* in, int16_t* out, uint32_t* acc, int16_t dc_pred,
                                    const int16_t* matrix, const int16_t* matrix_t) {
  ForwardDct8x8Avx2(in, out, matrix, matrix_t);
  BlockActivityAvx2(out, acc, dc_pred);
}

}  // namespace

void InitActivityKernelsAvx2(ActivityKernels& k) {
  k.forward_activity = ForwardDctActivityAvx2;
  k.block_activity = BlockActivityAvx2;
}

#endif  // QO_X86_64
