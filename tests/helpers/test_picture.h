#pragma once
// Deterministic 4:2:2 planar test pictures (8-bit in bytes, 10-bit in
// little-endian 16-bit words), their host frame records, and PSNR.
// Host-side only: nothing here knows the codec.

#include <cstdint>
#include <vector>

#include "QoCodecPlugin.h"

namespace qo_test {

enum class PictureKind {
  Smooth,    // gradients and slow waves
  Detailed,  // gradients, hard edges, fine texture and noise
};

struct TestPlane {
  int width = 0;   // samples per row
  int height = 0;  // rows
  int stride = 0;  // bytes between row starts
  std::vector<uint8_t> bytes;
};

class TestPicture {
 public:
  // Planes are padded: each stride is a little larger than a row.
  TestPicture(int width, int height, bool ten_bit);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool TenBit() const { return ten_bit_; }
  uint32_t PixelFormat() const { return ten_bit_ ? QO_FOURCC_P10L : QO_FOURCC_422P; }
  int MaxValue() const { return ten_bit_ ? 1023 : 255; }

  TestPlane& Plane(int p) { return planes_[p]; }
  const TestPlane& Plane(int p) const { return planes_[p]; }
  int Sample(int p, int x, int y) const;
  void SetSample(int p, int x, int y, int value);

  // A host frame record whose planes point into this picture; its header
  // carries width, height and frameId, all other header bytes zero.
  _OruVideoImageFrame Frame(uint64_t frame_id);

 private:
  int width_;
  int height_;
  bool ten_bit_;
  TestPlane planes_[3];
};

// The same arguments always give the same picture; `frame` moves the content
// a little, as in a slowly panning shot.
TestPicture MakePicture(PictureKind kind, int width, int height, bool ten_bit, int frame = 0);

// Copies a decoded frame (whose planes are only valid during the callback).
TestPicture CopyFrame(const _OruVideoImageFrame& frame, int width, int height, bool ten_bit);

struct Psnr {
  double y = 0;
  double cb = 0;
  double cr = 0;
};

// Per-plane PSNR in dB against the reference peak (255 or 1023); identical
// planes give 100.
Psnr ComparePictures(const TestPicture& reference, const TestPicture& decoded);

}  // namespace qo_test
