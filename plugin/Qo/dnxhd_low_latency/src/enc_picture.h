#pragma once
// The encoder's view of an input picture: the checks a picture must pass
// before any sample is read, and where the lines of one field lie.

#include <cstddef>
#include <cstdint>

#include "bit_depth.h"
#include "kex_lowlatency.h"

// 0 when `picture` can be coded by an encoder `width` samples wide at the
// given depth, else EncodeFrame's result: -2 without a picture, planes or
// wide enough strides, -1 for an unknown format, -3 for a format of the other
// depth (the transform takes its sample width from the format and its step
// from the depth: the two must agree).
inline int CheckEncoderPicture(const LowlatencyPicture* picture, int32_t width, bool ten_bit) {
  if (picture == nullptr) return -2;
  if (static_cast<uint32_t>(picture->format) > 1) return -1;
  if (picture->y == nullptr || picture->cb == nullptr || picture->cr == nullptr) return -2;
  const int32_t b = SampleBytes(picture->format == 1);
  if (picture->y_stride < width * b || picture->cb_stride < (width >> 1) * b ||
      picture->cr_stride < (width >> 1) * b) {
    return -2;
  }
  if ((picture->format == 1) != ten_bit) return -3;
  return 0;
}

// One plane of one field (or of the frame): its first line and the step
// from one line to the next, in bytes.
struct FieldPlane {
  const uint8_t* origin;
  ptrdiff_t step;
};

// Field 1 starts on the plane's second line; the fields' lines alternate.
inline FieldPlane FieldLines(const uint8_t* plane, int32_t stride, bool interlaced, int32_t field) {
  if (!interlaced) return {plane, stride};
  return {plane + (field == 1 ? stride : 0), ptrdiff_t{2} * stride};
}
