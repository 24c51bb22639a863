// Scalar block activity (16-bit form): the fallback on processors without
// AVX2 and the reference that the AVX2 twins are held to.

#include <cstdint>

#include "activity.h"
#include "dct.h"

namespace {

// |v| of a 16-bit value as an unsigned 16-bit value: |-32768| = 32768.
uint16_t Magnitude16(int16_t v) { return static_cast<uint16_t>(v < 0 ? -int32_t{v} : int32_t{v}); }

void BlockActivityScalar(const int16_t* coef, uint32_t* acc, int16_t dc_pred) {
  if (!acc) return;
  int16_t first[16];
  for (int j = 0; j < 16; ++j) first[j] = coef[j];
  // The DC term is the difference from the predictor, wrapped to 16 bits.
  first[0] = static_cast<int16_t>(coef[0] - dc_pred);
  uint16_t s[16];
  for (int j = 0; j < 16; ++j) {
    // Sums of four magnitudes wrap modulo 65536, as 16-bit lanes do.
    s[j] = static_cast<uint16_t>(Magnitude16(first[j]) + Magnitude16(coef[j + 16]) +
                                 Magnitude16(coef[j + 32]) + Magnitude16(coef[j + 48]));
  }
  for (int i = 0; i < 4; ++i) {
    acc[i] += uint32_t{s[i]} + s[i + 4];
    acc[4 + i] += uint32_t{s[8 + i]} + s[12 + i];
  }
}

void ForwardDctActivityScalar(const int16_t* in, int16_t* out, uint32_t* acc, int16_t dc_pred,
                              const int16_t* matrix, const int16_t* matrix_t) {
  ForwardDct8x8Scalar(in, out, matrix, matrix_t);
  BlockActivityScalar(out, acc, dc_pred);
}

}  // namespace

void InitActivityKernelsScalar(ActivityKernels& k) {
  k.forward_activity = ForwardDctActivityScalar;
  k.block_activity = BlockActivityScalar;
}
