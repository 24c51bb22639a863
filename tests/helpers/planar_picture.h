#pragma once
// A planar 4:2:2 picture for the codec tests that write samples one by one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kex_lowlatency.h"
#include "test_picture.h"

namespace qo_test {

// Planar 4:2:2 picture with its own storage; strides as small as allowed
// unless asked otherwise.
struct PlanarPicture {
  PlanarPicture(int32_t w, int32_t h, bool ten, int32_t pad = 0)
      : width(w), height(h), ten_bit(ten) {
    const int32_t z = ten ? 2 : 1;
    strides[0] = w * z + pad;
    strides[1] = strides[2] = (w / 2) * z + pad;
    for (int p = 0; p < 3; ++p) planes[p].assign(static_cast<size_t>(strides[p]) * h, 0);
  }
  int32_t PlaneWidth(int p) const { return p == 0 ? width : width / 2; }
  void Set(int p, int32_t x, int32_t y, int v) {
    uint8_t* row = planes[p].data() + static_cast<size_t>(strides[p]) * y;
    if (ten_bit) {
      row[2 * x] = static_cast<uint8_t>(v & 0xFF);
      row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
    } else {
      row[x] = static_cast<uint8_t>(v);
    }
  }
  void Fill(int v) {
    for (int p = 0; p < 3; ++p) {
      for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < PlaneWidth(p); ++x) Set(p, x, y, v);
      }
    }
  }
  // Gradients, a hard edge and noise; every line differs from its neighbours,
  // so a wrong line or field shows: rows of different sizes.
  void FillDetailed(uint32_t seed) {
    const int max = ten_bit ? 1023 : 255;
    uint32_t r = seed;
    for (int p = 0; p < 3; ++p) {
      for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < PlaneWidth(p); ++x) {
          r = r * 1664525u + 1013904223u;
          int v = (x * 3 + y * 2 + p * 40) % (max + 1);
          if ((x / 37 + y / 23) % 3 == 0) v = max - v;
          v += static_cast<int>((r >> 24) % 32) - 16;
          Set(p, x, y, std::clamp(v, 0, max));
        }
      }
    }
  }
  LowlatencyPicture View() {
    return qo_test::CodecPicture(planes, strides, width, height, ten_bit);
  }
  int32_t width, height;
  bool ten_bit;
  int32_t strides[3];
  std::vector<uint8_t> planes[3];
};

}  // namespace qo_test
