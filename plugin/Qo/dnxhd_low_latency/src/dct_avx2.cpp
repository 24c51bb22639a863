// AVX2 8x8 transforms, bit for bit the arithmetic of dct_scalar.cpp.
//
// Layout: one 256-bit register holds two rows of a block, row i in the low
// 128 bits and row i + 1 in the high 128 bits. A step computes two rows of the
// intermediate and at once the same two rows of the result (row i of the
// result needs only row i of the intermediate), so four steps make a block
// and the intermediate never leaves the registers.
//
// Each 32-bit sum is four _mm256_madd_epi16 pairwise multiply-adds of a
// broadcast coefficient pair (c[n], c[n+1]) against an interleaved pair of
// rows (row n, row n + 1). Pass 1 broadcasts pairs from the first matrix
// against the interleaved input rows; pass 2 broadcasts pairs from the
// intermediate rows against the interleaved rows of the second matrix. Both
// end with bias, arithmetic shift and a saturating pack to 16 bits, exactly
// the scalar sat16((sum + bias) >> shift). Sums are exact in 32 bits; the
// single overflowing madd case (-32768 * -32768 twice) needs a basis entry of
// -32768 and cannot occur (dct_constants.h).

#include "dct.h"

#include "simd.h"

#if QO_X86_64

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dct_constants.h"

namespace {

using namespace qo::dct;

// Interleaved row pairs of a 64-element block, each repeated in both halves:
// lo[p] holds columns 0..3 of rows 2p and 2p + 1 as 16-bit pairs
// (r[2p][0], r[2p+1][0], ..., r[2p][3], r[2p+1][3]), hi[p] columns 4..7.
struct RowPairs {
  __m256i lo[4];
  __m256i hi[4];
};

QO_AVX2 inline RowPairs PairRows(const __m128i* rows) {
  RowPairs pairs;
#pragma GCC unroll 4
  for (int p = 0; p < 4; ++p) {
    pairs.lo[p] = _mm256_broadcastsi128_si256(_mm_unpacklo_epi16(rows[2 * p], rows[2 * p + 1]));
    pairs.hi[p] = _mm256_broadcastsi128_si256(_mm_unpackhi_epi16(rows[2 * p], rows[2 * p + 1]));
  }
  return pairs;
}

QO_AVX2 inline RowPairs InterleaveRowPairs(const int16_t* rows) {
  __m128i r[8];
#pragma GCC unroll 8
  for (int a = 0; a < 8; ++a)
    r[a] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 8 * a));
  return PairRows(r);
}

// rows: two rows of coefficients c (row i low, row i + 1 high). For every
// column j of the interleaved operand and for both rows:
//   sat16((sum_n c[n] * operand[n][j] + bias) >> shift)
// Result: row i in the low half, row i + 1 in the high half. packs_epi32
// works per 128-bit half, taking columns 0..3 from the lo sums and 4..7
// from the hi sums, so each half comes out in column order.
template <int32_t kBias, int kShift>
QO_AVX2 inline __m256i MultiplyRowPair(const RowPairs& operand, __m256i rows) {
  const __m256i c01 = _mm256_shuffle_epi32(rows, 0x00);
  const __m256i c23 = _mm256_shuffle_epi32(rows, 0x55);
  const __m256i c45 = _mm256_shuffle_epi32(rows, 0xAA);
  const __m256i c67 = _mm256_shuffle_epi32(rows, 0xFF);
  __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(operand.lo[0], c01),
                                _mm256_madd_epi16(operand.lo[1], c23));
  lo = _mm256_add_epi32(lo, _mm256_add_epi32(_mm256_madd_epi16(operand.lo[2], c45),
                                             _mm256_madd_epi16(operand.lo[3], c67)));
  __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(operand.hi[0], c01),
                                _mm256_madd_epi16(operand.hi[1], c23));
  hi = _mm256_add_epi32(hi, _mm256_add_epi32(_mm256_madd_epi16(operand.hi[2], c45),
                                             _mm256_madd_epi16(operand.hi[3], c67)));
  const __m256i bias = _mm256_set1_epi32(kBias);
  lo = _mm256_srai_epi32(_mm256_add_epi32(lo, bias), kShift);
  hi = _mm256_srai_epi32(_mm256_add_epi32(hi, bias), kShift);
  return _mm256_packs_epi32(lo, hi);
}

// Rows 2s and 2s + 1 of the result, s = 0..3: pass 1 over the input pairs with
// rows 2s, 2s + 1 of the first matrix, then pass 2 of those two intermediate
// rows over the second matrix's pairs.
QO_AVX2 inline __m256i TwoPassStep(const RowPairs& input, const RowPairs& second,
                                   const int16_t* first, int s) {
  const __m256i coef = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + 16 * s));
  const __m256i t = MultiplyRowPair<kPass1Bias, kPass1Shift>(input, coef);
  return MultiplyRowPair<kPass2Bias, kPass2Shift>(second, t);
}

template <class Sample, int kBits>
QO_AVX2 void InverseDct(const int16_t* coef, Sample* out, const int16_t* matrix,
                        const int16_t* matrix_t) {
  const RowPairs input = InterleaveRowPairs(coef);
  const RowPairs second = InterleaveRowPairs(matrix);
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) {
    const __m256i r = TwoPassStep(input, second, matrix_t, s);
    if constexpr (kBits == 8) {
      // packus = min(max(r, 0), 255) per sample; rows 2s, 2s + 1 -> 16 bytes.
      const __m128i bytes =
          _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * s), bytes);
    } else {
      const __m256i clamped = _mm256_min_epi16(_mm256_max_epi16(r, _mm256_setzero_si256()),
                                               _mm256_set1_epi16(kSampleMax<kBits>));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * s), clamped);
    }
  }
}

template void InverseDct<uint8_t, 8>(const int16_t*, uint8_t*, const int16_t*, const int16_t*);
template void InverseDct<uint16_t, 10>(const int16_t*, uint16_t*, const int16_t*, const int16_t*);

// The zig-zag reorder in registers. Output register j holds scan positions
// 16j .. 16j + 15 (16j .. 16j + 7 in its low half); each of its 16-bit values
// comes from one natural row, so it is the OR of byte shuffles of the rows
// that contribute, each row broadcast to both halves first. mask[j][r] picks
// row r's bytes for register j (0x80 elsewhere); used[j][r] says whether
// row r contributes at all (24 of the 32 pairs do).
struct ZigzagShuffles {
  alignas(32) uint8_t mask[4][8][32];
  bool used[4][8];
};

// The same order as zigzag_scan (JPEG): anti-diagonals d = u + v, running
// down on odd d and up on even d.
constexpr ZigzagShuffles MakeZigzagShuffles() {
  uint8_t scan[64] = {};
  int s = 0;
  for (int d = 0; d <= 14; ++d) {
    const int lo = d > 7 ? d - 7 : 0, hi = d < 7 ? d : 7;
    for (int i = 0; i <= hi - lo; ++i) {
      const int v = d % 2 ? lo + i : hi - i;
      scan[s++] = static_cast<uint8_t>(8 * v + d - v);
    }
  }
  ZigzagShuffles z{};
  for (int j = 0; j < 4; ++j) {
    for (int r = 0; r < 8; ++r) {
      z.used[j][r] = false;
      for (int b = 0; b < 32; ++b) {
        const int natural = scan[16 * j + b / 2];
        const bool mine = natural / 8 == r;
        z.mask[j][r][b] = mine ? static_cast<uint8_t>(2 * (natural % 8) + (b & 1)) : 0x80;
        if (mine) z.used[j][r] = true;
      }
    }
  }
  return z;
}

constexpr ZigzagShuffles kZigzag = MakeZigzagShuffles();
static_assert(kZigzag.mask[0][0][0] == 0 && kZigzag.mask[0][1][4] == 0 &&
                  kZigzag.mask[3][7][31] == 15,
              "scan positions 0, 2 (natural 8) and 63");

// rows[s]: natural rows 2s (low half) and 2s + 1 (high half).
QO_AVX2 inline void StoreZigzag(const __m256i* rows, int16_t* out) {
  __m256i row[8];
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) {
    row[2 * s] = _mm256_permute2x128_si256(rows[s], rows[s], 0x00);
    row[2 * s + 1] = _mm256_permute2x128_si256(rows[s], rows[s], 0x11);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    __m256i o = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
      if (!kZigzag.used[j][r]) continue;
      const __m256i m = _mm256_load_si256(reinterpret_cast<const __m256i*>(kZigzag.mask[j][r]));
      o = _mm256_or_si256(o, _mm256_shuffle_epi8(row[r], m));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * j), o);
  }
}

template <bool kWords>
QO_AVX2 void ForwardDctScan(const uint8_t* src, ptrdiff_t step, int32_t lines, uint16_t limit,
                            int16_t* out, const int16_t* matrix, const int16_t* matrix_t) {
  // One 8-byte load widened, or one 16-byte load limited, per line.
  const __m128i max = _mm_set1_epi16(static_cast<int16_t>(limit));
  __m128i r[8];
#pragma GCC unroll 8
  for (int a = 0; a < 8; ++a) {
    if (a >= lines) {
      r[a] = _mm_setzero_si128();
    } else if constexpr (kWords) {
      r[a] = _mm_min_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + a * step)), max);
    } else {
      r[a] = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + a * step)));
    }
  }
  const RowPairs input = PairRows(r);
  const RowPairs second = InterleaveRowPairs(matrix_t);
  __m256i natural[4];
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) natural[s] = TwoPassStep(input, second, matrix, s);
  StoreZigzag(natural, out);
}

template <class Sample, int kBits>
QO_AVX2 void InverseDctPut(const int16_t* coef, uint8_t* dst, ptrdiff_t stride, int32_t lines,
                           const int16_t* matrix, const int16_t* matrix_t) {
  const RowPairs input = InterleaveRowPairs(coef);
  const RowPairs second = InterleaveRowPairs(matrix);
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) {
    const __m256i r = TwoPassStep(input, second, matrix_t, s);
    uint8_t* even = dst + 2 * s * stride;
    uint8_t* odd = even + stride;
    if constexpr (kBits == 8) {
      const __m128i bytes =
          _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
      if (2 * s < lines) _mm_storel_epi64(reinterpret_cast<__m128i*>(even), bytes);
      // The high half through an unaligned 64-bit store: `odd` has any
      // alignment, which a double store may not assume.
      if (2 * s + 1 < lines)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(odd), _mm_unpackhi_epi64(bytes, bytes));
    } else {
      const __m256i clamped = _mm256_min_epi16(_mm256_max_epi16(r, _mm256_setzero_si256()),
                                               _mm256_set1_epi16(kSampleMax<kBits>));
      if (2 * s < lines) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(even), _mm256_castsi256_si128(clamped));
      }
      if (2 * s + 1 < lines) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(odd), _mm256_extracti128_si256(clamped, 1));
      }
    }
  }
}

}  // namespace

QO_AVX2 void ForwardDct8x8Avx2(const int16_t* in, int16_t* out, const int16_t* matrix,
                               const int16_t* matrix_t) {
  const RowPairs input = InterleaveRowPairs(in);
  const RowPairs second = InterleaveRowPairs(matrix_t);
#pragma GCC unroll 4
  for (int s = 0; s < 4; ++s) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * s),
                        TwoPassStep(input, second, matrix, s));
  }
}

void InitDctKernelsAvx2(DctKernels& k) {
  k.forward = ForwardDct8x8Avx2;
  k.inverse8 = InverseDct<uint8_t, 8>;
  k.inverse10 = InverseDct<uint16_t, 10>;
  k.forward_scan8 = ForwardDctScan<false>;
  k.forward_scan16 = ForwardDctScan<true>;
  k.inverse8_put = InverseDctPut<uint8_t, 8>;
  k.inverse10_put = InverseDctPut<uint16_t, 10>;
}

#endif  // QO_X86_64
