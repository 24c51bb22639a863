// Scalar quantiser: the fallback on processors without AVX2 and the reference
// that the AVX2 twin is held to.

#include <algorithm>
#include <cstdint>

#include "quant.h"
#include "quant_constants.h"

namespace {

using namespace qo::quant;

// |v| of a 32-bit value, wrapping (|INT32_MIN| = 2^31), as the SIMD abs does.
uint32_t Magnitude(uint32_t v) { return (v & 0x80000000u) ? 0u - v : v; }

void QuantizeBlockScalar(const int16_t* src, int16_t* dst, const uint16_t* mult, uint32_t* acc,
                         int32_t dc_pred) {
  int32_t level[64];
  for (int k = 0; k < 64; ++k) {
    const int32_t p = int32_t{mult[k]} * src[k];  // exact: |p| < 2^31
    level[k] = (p >> kLevelShift) + (p < 0 ? 1 : 0);
  }
  for (int k = 0; k < 64; ++k) {
    dst[k] = static_cast<int16_t>(std::clamp<int32_t>(level[k], -32768, 32767));
  }
  if (!acc) return;
  // The accumulator takes the unsaturated levels. Unsigned arithmetic, so
  // that a far-off predictor wraps instead of overflowing.
  level[0] = static_cast<int32_t>(static_cast<uint32_t>(level[0]) - static_cast<uint32_t>(dc_pred));
  uint32_t magnitude[64];
  for (int k = 0; k < 64; ++k) magnitude[k] = Magnitude(static_cast<uint32_t>(level[k]));
  // Position k goes to lane (k % 4) + 4 * ((k % 16) / 8).
  for (int g = 0; g < 64; g += 16) {
    for (int i = 0; i < 4; ++i) {
      acc[i] += magnitude[g + i] + magnitude[g + 4 + i];
      acc[4 + i] += magnitude[g + 8 + i] + magnitude[g + 12 + i];
    }
  }
}

}  // namespace

void InitQuantKernelsScalar(QuantKernels& k) { k.quantize = QuantizeBlockScalar; }
