#pragma once
// Deterministic 4:2:2 planar pictures for hosts, tests and benchmarks (8-bit
// samples in bytes, 10-bit in little-endian 16-bit words), frames of raw
// planar files, their host frame records, and PSNR. One generator serves every
// caller; each kind is its own fixed sequence, which the recorded results
// (coded hashes, PSNR floors, benchmark figures) were made from.

#include <cstdint>
#include <string>
#include <vector>

#include "QoCodecPlugin.h"

namespace qo_host {

enum class PictureKind {
  Smooth,     // gradients and slow waves
  Detailed,   // gradients, hard edges, fine texture and noise
  Photo,      // a photograph-like town and hills: multi-scale texture, edges, grain
  Landscape,  // a panning landscape with a soft sun, clouds, a town and grass
  Exact,      // gradients, edges, a grating and grain in integer arithmetic only:
              // the same bytes whatever the maths library
};

struct PicturePlane {
  int width = 0;   // samples per row
  int height = 0;  // rows
  int stride = 0;  // bytes between row starts
  std::vector<uint8_t> bytes;
};

class Picture {
 public:
  static constexpr int kDefaultPadding = 64;

  // Each stride is a row's bytes plus `padding`; every byte starts as `fill`.
  Picture(int width, int height, bool ten_bit, int padding = kDefaultPadding, uint8_t fill = 0);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool TenBit() const { return ten_bit_; }
  uint32_t PixelFormat() const { return ten_bit_ ? QO_FOURCC_P10L : QO_FOURCC_422P; }
  int MaxValue() const { return ten_bit_ ? 1023 : 255; }

  PicturePlane& Plane(int p) { return planes_[p]; }
  const PicturePlane& Plane(int p) const { return planes_[p]; }
  int Sample(int p, int x, int y) const;
  void SetSample(int p, int x, int y, int value);

  // A host frame record whose planes point into this picture; its header
  // carries width, height and frameId, all other header bytes zero.
  _OruVideoImageFrame Frame(uint64_t frame_id);

 private:
  int width_;
  int height_;
  bool ten_bit_;
  PicturePlane planes_[3];
};

// Draws picture `frame` of a kind's sequence into the samples of `picture`
// (its padding is left as it is). The same arguments always give the same
// samples; `frame` moves the content a little, as in a slowly panning shot,
// and changes the noise.
void Paint(PictureKind kind, int frame, Picture& picture);

Picture MakePicture(PictureKind kind, int width, int height, bool ten_bit, int frame = 0,
                    int padding = Picture::kDefaultPadding);

// Reads frame `index` of a raw planar 4:2:2 file (Y, Cb, Cr; bytes, or
// little-endian words when 10-bit) into an unpadded picture; false when the
// file is shorter or cannot be read.
bool ReadRawPicture(const std::string& path, int width, int height, bool ten_bit, int index,
                    Picture* picture);

// Copies a decoded frame (whose planes are only valid during the callback).
Picture CopyFrame(const _OruVideoImageFrame& frame, int width, int height, bool ten_bit);

struct Psnr {
  double y = 0;
  double cb = 0;
  double cr = 0;
};

// Per-plane PSNR in dB against the reference peak (255 or 1023); identical
// planes give 100.
Psnr ComparePictures(const Picture& reference, const Picture& decoded);
// The same against the planes of a decoded frame record, in the reference's
// geometry and sample size.
Psnr CompareFrame(const Picture& reference, const _OruVideoImageFrame& decoded);

}  // namespace qo_host
