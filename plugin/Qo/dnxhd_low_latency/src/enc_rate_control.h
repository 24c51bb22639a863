#pragma once
// Per-band quantiser controller.
//
// After each coded row the band task records the row's bits (last_bits,
// bits_delta, acc_error) and calls Update, which moves q by a proportional
// term on the last row's error plus an integral term on the band's summed
// error, normalised by the luma samples of a row. Below index 8 q moves by at
// most one per row, and a large downward step from 8 or above stops at 7. The
// rounding remainder carries into the next step. All of it is plain
// single-precision arithmetic in a fixed order, so every build gives the same
// indices (the project compiles with -ffp-contract=off and no fast-math).

#include <cstdint>

struct RateControl {
  int32_t target_bpp16 = 30;  // target in 1/16 bit per pixel; informative only
  int32_t target_bits = 0;    // coded bits per row
  int32_t q = 0;              // current index; >= 0, not limited above
  int32_t reserved = 0;
  int32_t last_bits = 0;   // bits of the band's latest row
  int32_t bits_delta = 0;  // latest row's bits minus those of the row before
  int32_t acc_error = 0;   // sum over the band's rows of (bits - target_bits)
  int32_t step = 0;        // latest change of q
  float carry = 0.0f;      // rounding remainder of the latest step

  // width and height are the picture's (height: the whole frame, also when
  // interlaced, so that a field row gets the share of a frame row). bit_depth
  // has no effect.
  void Init(int32_t width, int32_t height, int32_t target_frame_bytes, int32_t bit_depth,
            int32_t start_q);
  // step and carry from the recorded errors and q; changes nothing else.
  void ComputeDelta(int32_t width);
  // ComputeDelta, then q += step with the step cut so that q stays >= 0.
  void Update(int32_t width);
};
