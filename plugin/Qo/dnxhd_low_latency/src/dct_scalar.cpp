// Scalar 8x8 transforms: the fallback on processors without AVX2 and the
// reference that the AVX2 twins are held to.

#include <algorithm>
#include <cstdint>

#include "dct.h"
#include "dct_constants.h"

namespace {

using namespace qo::dct;

int16_t Saturate16(int32_t v) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
}

// The one two-pass shape behind all three kernels:
//   t[i][j] = sat16((sum_n first[i][n] * in[n][j] + 256) >> 9)
//   r[i][j] = sat16((sum_n t[i][n] * second[n][j] + 16384) >> 15)
// Forward: first = M (columns of the samples times the basis), second = T.
// Inverse: first = T (columns of the coefficients times the transpose),
// second = M. Sums are exact in 32 bits (see dct_constants.h).
void TwoPass(const int16_t* in, const int16_t* first, const int16_t* second, int16_t* r) {
  int16_t t[64];
  // Row i of a pass is a combination of the operand's rows, weighted by row i
  // of the coefficient matrix; summing whole rows keeps the loops unit-stride.
  for (int i = 0; i < 8; ++i) {
    int32_t sum[8] = {};
    for (int n = 0; n < 8; ++n) {
      for (int j = 0; j < 8; ++j) sum[j] += int32_t{first[8 * i + n]} * in[8 * n + j];
    }
    for (int j = 0; j < 8; ++j) t[8 * i + j] = Saturate16((sum[j] + kPass1Bias) >> kPass1Shift);
  }
  for (int i = 0; i < 8; ++i) {
    int32_t sum[8] = {};
    for (int n = 0; n < 8; ++n) {
      for (int j = 0; j < 8; ++j) sum[j] += int32_t{t[8 * i + n]} * second[8 * n + j];
    }
    for (int j = 0; j < 8; ++j) r[8 * i + j] = Saturate16((sum[j] + kPass2Bias) >> kPass2Shift);
  }
}

template <class Sample, int kBits>
void InverseDct(const int16_t* coef, Sample* out, const int16_t* matrix, const int16_t* matrix_t) {
  int16_t r[64];
  TwoPass(coef, matrix_t, matrix, r);
  for (int i = 0; i < 64; ++i) {
    out[i] = static_cast<Sample>(std::clamp<int16_t>(r[i], 0, kSampleMax<kBits>));
  }
}

template void InverseDct<uint8_t, 8>(const int16_t*, uint8_t*, const int16_t*, const int16_t*);
template void InverseDct<uint16_t, 10>(const int16_t*, uint16_t*, const int16_t*, const int16_t*);

}  // namespace

void ForwardDct8x8Scalar(const int16_t* in, int16_t* out, const int16_t* matrix,
                         const int16_t* matrix_t) {
  TwoPass(in, matrix, matrix_t, out);
}

void InitDctKernelsScalar(DctKernels& k) {
  k.forward = ForwardDct8x8Scalar;
  k.inverse8 = InverseDct<uint8_t, 8>;
  k.inverse10 = InverseDct<uint16_t, 10>;
}
