#include "enc_rate_control.h"

#include <algorithm>

#include "macroblock.h"
#include "saturate.h"

namespace {

constexpr float kProportional = 5.0f;
constexpr float kIntegral = 0.5f;
constexpr float kDerivative = 0.0f;
constexpr int32_t kSmallIndex = 8;  // below it, at most one step per row
constexpr int32_t kFloorIndex = 7;  // where a large downward step from 8+ stops

// The encoder refuses pictures without lines or columns; should one get here
// anyway, it is treated as one line or column wide rather than dividing by
// zero.
int32_t LumaSamplesPerRow(int32_t width) {
  return SaturateToInt32(static_cast<int64_t>(std::max(width, 1)) * kMbLines);
}

}  // namespace

void RateControl::Init(int32_t width, int32_t height, int32_t target_frame_bytes,
                       int32_t /*bit_depth*/, int32_t start_q) {
  // Rows of the whole frame, also for a field.
  const int32_t rows = static_cast<int32_t>(std::max<int64_t>(FrameMbRows(height), 1));
  target_bits = SaturateToInt32(static_cast<int64_t>(target_frame_bytes) * 8 / rows);
  target_bpp16 = SaturateToInt32(static_cast<int64_t>(target_bits) * 16 / LumaSamplesPerRow(width));
  q = start_q;
  reserved = 0;
  last_bits = 0;
  bits_delta = 0;
  acc_error = 0;
  step = 0;
  carry = 0.0f;
}

void RateControl::ComputeDelta(int32_t width) {
  const float e =
      static_cast<float>(SaturateToInt32(static_cast<int64_t>(last_bits) - target_bits));
  float a = ((e * kProportional + static_cast<float>(acc_error) * kIntegral) +
             static_cast<float>(bits_delta) * kDerivative) /
            static_cast<float>(LumaSamplesPerRow(width));
  if (q < kSmallIndex) {
    if (a > 0.0f) {
      a = 1.0f;
    } else if (a < 0.0f) {
      a = -1.0f;
    }
  } else if (static_cast<float>(q) + a < static_cast<float>(kSmallIndex)) {
    a = static_cast<float>(kFloorIndex - q);
  }
  a += carry;
  // Nearest integer, halves away from zero. |a| stays far below 2^31: the
  // errors are 32-bit and the divisor is at least 16.
  step = a > 0.0f ? static_cast<int32_t>(a + 0.5f) : -static_cast<int32_t>(-a + 0.5f);
  carry = a - static_cast<float>(step);
}

void RateControl::Update(int32_t width) {
  ComputeDelta(width);
  step = std::max(step, -q);
  q += step;
}
