#pragma once
// Fixed-point constants of the quantiser, shared by the scalar and the AVX2
// twins (and only by them). No intrinsics here.
//
// Level of coefficient c with multiplier w (w = 16384 / (weight * scale),
// 512 at DC, at most 528 in every real table):
//   p = w * c                    exact in 32 bits: |p| <= 65535 * 32768 < 2^31
//                                even for any 16-bit multiplier
//   L = (p >> 9) + (p < 0)       arithmetic shift; |L| <= 2^22
//   level = sat16(L)
// The accumulator adds |L| (|L - dc_pred| at position 0, in 32-bit wrapping
// arithmetic) to lane (k % 4) + 4 * ((k % 16) / 8): with 16 coefficients per
// 256-bit step, widening the products by unpacklo/unpackhi per 128-bit half
// puts positions 0-3 and 4-7 of each group of 16 on lanes 0-3 and positions
// 8-11 and 12-15 on lanes 4-7, which is that mapping.

#include <cstdint>

namespace qo::quant {

inline constexpr int kLevelShift = 9;  // multipliers carry 9 fraction bits

}  // namespace qo::quant
