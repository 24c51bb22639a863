#pragma once
// Fixed-point constants of the 8x8 transforms, shared by the scalar and the
// AVX2 twins (and only by them). No intrinsics here.
//
// Basis: M[k][n] = round(4096 * C(k) * cos((2n + 1) k pi / 16)), C(0) = 1/sqrt(8),
// C(k) = 1/2 otherwise: the orthonormal DCT-II scaled by 2^12. The largest
// magnitude is 2009 (row 1), the DC row is 1448.
//
// Both directions run the vertical pass first, then the horizontal pass:
//   pass 1: t = sat16((sum of 8 products + 256) >> 9)    (removes 9 of the
//           basis's 12 fraction bits: t is 8x the 1-D transform)
//   pass 2: r = sat16((sum of 8 products + 16384) >> 15) (removes the other 3
//           and the 12 bits of the second factor)
// ">>" is an arithmetic shift, so adding half the divisor rounds to nearest
// with ties toward +infinity for either sign.
//
// Ranges: every product is int16 x basis, |basis| <= 2009, so a sum of eight
// products is at most 8 * 2009 * 32768 = 526,647,296 in magnitude, below 2^31
// with the bias added: 32-bit sums never overflow, for any 16-bit input. In
// a pairwise 16-bit multiply-add the only overflowing case, two products of
// -32768 * -32768, needs a basis entry of -32768 and cannot occur.
// For samples 0..1023 the forward pass 1 stays within +-23145 and nothing
// saturates; pass 1 saturates only for out-of-range samples or large
// coefficients. Pass 2 cannot saturate at all: |t| <= 32768 and the
// magnitudes of a basis row or column add up to at most 11584, so
// |r| <= 11584; its saturating pack is kept because it is the defined
// arithmetic and costs nothing.

#include <cstdint>

#include "bit_depth.h"

namespace qo::dct {

inline constexpr int kBasisFractionBits = 12;  // basis scaled by 4096
inline constexpr int kBasisMaxMagnitude = 2009;

inline constexpr int kPass1Shift = 9;
inline constexpr int32_t kPass1Bias = 1 << (kPass1Shift - 1);  // 256
inline constexpr int kPass2Shift = 15;
inline constexpr int32_t kPass2Bias = 1 << (kPass2Shift - 1);  // 16384

static_assert(8LL * kBasisMaxMagnitude * 32768 + kPass2Bias < (1LL << 31),
              "32-bit transform sums must not overflow");

// Largest sample of a reconstructed block (SampleMax), for kernels that take
// the sample bits (8 or 10) as a template argument.
template <int kBits>
inline constexpr int16_t kSampleMax = static_cast<int16_t>(SampleMax(kBits == 10));
static_assert(kSampleMax<8> == 255 && kSampleMax<10> == 1023);

}  // namespace qo::dct
