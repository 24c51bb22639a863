// The DCT basis, the zig-zag scan, kernel selection and the process-wide
// encoder-side basis.

#include "dct.h"

#include <cmath>
#include <numbers>

#include "DNXHDEncoder.h"
#include "cpu.h"
#include "dct_constants.h"
#include "threading.h"

// JPEG (ITU-T T.81) zig-zag: anti-diagonals d = u + v from 0 to 14, running
// down (v increasing) on odd d and up on even d.
// clang-format off
const uint8_t zigzag_scan[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};
// clang-format on

alignas(32) int16_t g_dct_matrix[64] = {};
alignas(32) int16_t g_dct_matrix_t[64] = {};
bool g_dct_matrix_ready = false;

void FillDctBasis(int16_t* matrix, int16_t* matrix_t) {
  constexpr double kScale = 1 << qo::dct::kBasisFractionBits;
  for (int k = 0; k < 8; ++k) {
    const double c = k == 0 ? 1.0 / std::sqrt(8.0) : 0.5;
    for (int n = 0; n < 8; ++n) {
      // No unrounded entry lies within 0.04 of a half, so the rounding rule
      // and the last bits of cos() cannot change the result.
      const double v = kScale * c * std::cos((2 * n + 1) * k * std::numbers::pi / 16.0);
      matrix[8 * k + n] = static_cast<int16_t>(std::lround(v));
    }
  }
  for (int k = 0; k < 8; ++k) {
    for (int n = 0; n < 8; ++n) matrix_t[8 * n + k] = matrix[8 * k + n];
  }
}

void DNXHDEncoder::InitStaticDctMatrix() {
  // Encoders may be constructed on several threads at once: the fill runs
  // exactly once, and every caller returns only after it has completed.
  static qo::OnceFlag once;
  qo::CallOnce(once, [] {
    if (g_dct_matrix_ready) return;
    FillDctBasis(g_dct_matrix, g_dct_matrix_t);
    g_dct_matrix_ready = true;
  });
}

DctKernels SelectDctKernels(uint32_t cpu_flags) {
  DctKernels k;
  InitDctKernelsScalar(k);
  if (cpu_flags & qo::kCpuAvx2) InitDctKernelsAvx2(k);
  return k;
}

namespace {

// Chosen once per process. Filling the basis here as well keeps the free
// transforms correct when they run before the first encoder is constructed.
const DctKernels& ProcessDctKernels() {
  static const DctKernels kernels = [] {
    DNXHDEncoder::InitStaticDctMatrix();
    return SelectDctKernels(qo::EffectiveCpuFlags());
  }();
  return kernels;
}

}  // namespace

void ForwardDct8x8(const int16_t* in, int16_t* out) {
  ProcessDctKernels().forward(in, out, g_dct_matrix, g_dct_matrix_t);
}

void InverseDct8x8(const int16_t* coef, uint16_t* out) {
  ProcessDctKernels().inverse10(coef, out, g_dct_matrix, g_dct_matrix_t);
}
