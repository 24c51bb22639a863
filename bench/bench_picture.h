#pragma once
// Pictures for the benchmarks: a deterministic photograph-like 4:2:2 picture
// (smooth multi-scale noise, gradients, hard edges, fine texture and grain),
// or frames read from a raw planar file. Host layout: Y, Cb, Cr planes of
// bytes (8-bit) or little-endian 16-bit words (10-bit), rows back to back.

#include <cstdint>
#include <string>
#include <vector>

namespace qo_bench {

struct BenchPicture {
  int width = 0;
  int height = 0;
  bool ten_bit = false;
  std::vector<uint8_t> planes[3];
  int stride[3] = {0, 0, 0};  // bytes

  int PlaneWidth(int p) const { return p == 0 ? width : width / 2; }
  int Sample(int p, int x, int y) const {
    const uint8_t* row = planes[p].data() + static_cast<size_t>(y) * stride[p];
    return ten_bit ? row[2 * x] | (row[2 * x + 1] << 8) : row[x];
  }
};

// The same arguments give the same picture on every machine. `frame` pans the
// content a little and changes the grain, as in a hand-held shot.
BenchPicture MakePhotoPicture(int width, int height, bool ten_bit, int frame);

// Reads frame `index` of a raw planar 4:2:2 file; false when the file is
// shorter or cannot be read.
bool ReadRawPicture(const std::string& path, int width, int height, bool ten_bit, int index,
                    BenchPicture* picture);

}  // namespace qo_bench
