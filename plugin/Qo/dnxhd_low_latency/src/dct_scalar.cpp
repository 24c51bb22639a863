// Scalar 8x8 transforms: the fallback on processors without AVX2 and the
// reference that the AVX2 twins are held to.

#include <algorithm>
#include <cstddef>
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

// The sample block of a picture block: `lines` lines from src, then zeros.
template <bool kWords>
void LoadSamples(const uint8_t* src, ptrdiff_t step, int32_t lines, uint16_t limit,
                 int16_t* block) {
  int32_t a = 0;
  for (; a < lines; ++a, src += step) {
    for (int c = 0; c < 8; ++c) {
      if constexpr (kWords) {
        const auto v = static_cast<uint16_t>(src[2 * c] | (src[2 * c + 1] << 8));
        block[8 * a + c] = static_cast<int16_t>(std::min(v, limit));
      } else {
        block[8 * a + c] = src[c];
      }
    }
  }
  std::fill(block + 8 * a, block + 64, int16_t{0});
}

template <bool kWords>
void ForwardDctScan(const uint8_t* src, ptrdiff_t step, int32_t lines, uint16_t limit, int16_t* out,
                    const int16_t* matrix, const int16_t* matrix_t) {
  int16_t samples[64];
  int16_t natural[64];
  LoadSamples<kWords>(src, step, lines, limit, samples);
  TwoPass(samples, matrix, matrix_t, natural);
  for (int s = 0; s < 64; ++s) out[s] = natural[zigzag_scan[s]];
}

template <class Sample, int kBits>
void InverseDctPut(const int16_t* coef, uint8_t* dst, ptrdiff_t stride, int32_t lines,
                   const int16_t* matrix, const int16_t* matrix_t) {
  Sample block[64];
  InverseDct<Sample, kBits>(coef, block, matrix, matrix_t);
  for (int32_t a = 0; a < lines; ++a, dst += stride) {
    for (int c = 0; c < 8; ++c) {
      const Sample v = block[8 * a + c];
      if constexpr (sizeof(Sample) == 1) {
        dst[c] = v;
      } else {
        dst[2 * c] = static_cast<uint8_t>(v & 0xFF);  // little-endian words
        dst[2 * c + 1] = static_cast<uint8_t>(v >> 8);
      }
    }
  }
}

}  // namespace

void ForwardDct8x8Scalar(const int16_t* in, int16_t* out, const int16_t* matrix,
                         const int16_t* matrix_t) {
  TwoPass(in, matrix, matrix_t, out);
}

void InitDctKernelsScalar(DctKernels& k) {
  k.forward = ForwardDct8x8Scalar;
  k.inverse8 = InverseDct<uint8_t, 8>;
  k.inverse10 = InverseDct<uint16_t, 10>;
  k.forward_scan8 = ForwardDctScan<false>;
  k.forward_scan16 = ForwardDctScan<true>;
  k.inverse8_put = InverseDctPut<uint8_t, 8>;
  k.inverse10_put = InverseDctPut<uint16_t, 10>;
}
