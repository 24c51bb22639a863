// The DCT basis, the zig-zag scan, the family's kernel init and the
// free-standing transforms.

#include "dct.h"

#include "cpu.h"
#include "dct_constants.h"
#include "dsp.h"
#include "simd.h"

// JPEG (ITU-T T.81) zig-zag: anti-diagonals d = u + v from 0 to 14, running
// down (v increasing) on odd d and up on even d.
// clang-format off
const uint8_t zigzag_scan[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The basis M of dct_constants.h, written out. No unrounded entry lies within
// 0.04 of a half, so every rounding rule gives these values; the tests
// recompute them from the cosine formula.
alignas(32) constexpr int16_t g_dct_matrix[64] = {
     1448,  1448,  1448,  1448,  1448,  1448,  1448,  1448,
     2009,  1703,  1138,   400,  -400, -1138, -1703, -2009,
     1892,   784,  -784, -1892, -1892,  -784,   784,  1892,
     1703,  -400, -2009, -1138,  1138,  2009,   400, -1703,
     1448, -1448, -1448,  1448,  1448, -1448, -1448,  1448,
     1138, -2009,   400,  1703, -1703,  -400,  2009, -1138,
      784, -1892,  1892,  -784,  -784,  1892, -1892,   784,
      400, -1138,  1703, -2009,  2009, -1703,  1138,  -400,
};

// T[n][k] = M[k][n]: row n is sample position n.
alignas(32) constexpr int16_t g_dct_matrix_t[64] = {
     1448,  2009,  1892,  1703,  1448,  1138,   784,   400,
     1448,  1703,   784,  -400, -1448, -2009, -1892, -1138,
     1448,  1138,  -784, -2009, -1448,   400,  1892,  1703,
     1448,   400, -1892, -1138,  1448,  1703,  -784, -2009,
     1448,  -400, -1892,  1138,  1448, -1703,  -784,  2009,
     1448, -1138,  -784,  2009, -1448,  -400,  1892, -1703,
     1448, -1703,   784,   400, -1448,  2009, -1892,  1138,
     1448, -2009,  1892, -1703,  1448, -1138,   784,  -400,
};
// clang-format on

constexpr bool g_dct_matrix_ready = true;

namespace {

constexpr bool IsTranspose(const int16_t* m, const int16_t* t) {
  for (int i = 0; i < 64; ++i) {
    if (t[8 * (i % 8) + i / 8] != m[i]) return false;
  }
  return true;
}

constexpr bool WithinMaxMagnitude(const int16_t* m) {
  for (int i = 0; i < 64; ++i) {
    if (m[i] > qo::dct::kBasisMaxMagnitude || m[i] < -qo::dct::kBasisMaxMagnitude) return false;
  }
  return true;
}

static_assert(IsTranspose(g_dct_matrix, g_dct_matrix_t), "T must be the transpose of M");
// The kernels' 32-bit sums are exact only within this bound (dct_constants.h).
static_assert(WithinMaxMagnitude(g_dct_matrix), "basis entries within +-2009");

}  // namespace

void InitDctKernels(DctKernels& k, [[maybe_unused]] uint32_t cpu_flags) {
  InitDctKernelsScalar(k);
#if QO_X86_64
  if (cpu_flags & qo::kCpuAvx2) InitDctKernelsAvx2(k);
#endif
}

void ForwardDct8x8(const int16_t* in, int16_t* out) {
  ProcessKernels().dct.forward(in, out, g_dct_matrix, g_dct_matrix_t);
}

void InverseDct8x8(const int16_t* coef, uint16_t* out) {
  ProcessKernels().dct.inverse10(coef, out, g_dct_matrix, g_dct_matrix_t);
}
