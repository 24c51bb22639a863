#pragma once
// A host's side of the plug-in for the reliability tests: the host helper's
// records, handles and kept packets on the linked exports, and decoded
// pictures copied out of their callback. Everything goes through the three
// exports and the records they return.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

#include "QoCodecPlugin.h"
#include "qo_host.h"
#include "test_picture.h"

// Failure messages show result codes as numbers.
inline void PrintTo(OruVideoResult result, std::ostream* os) {
  *os << static_cast<int32_t>(result);
}

namespace qo_reliability {

// The reliability tests' usual rate: 20 Mbit/s at 25 frames/s.
inline _OruVideoCodecParam Param(uint32_t width, uint32_t height, uint32_t format,
                                 bool interlaced = false, uint32_t kbps = 20000,
                                 uint32_t rate_num = 25, uint32_t rate_den = 1) {
  return qo_host::Param(width, height, format, interlaced, kbps, rate_num, rate_den);
}

// A picture geometry and its bit rate, named for test output.
struct Geometry {
  const char* name;
  int width;
  int height;
  bool interlaced;
  bool ten_bit;
  uint32_t kbps;
};

// Handles from the copy of the plug-in linked into the test program.
class Encoder : public qo_host::Encoder {
 public:
  Encoder() : qo_host::Encoder(&VideoEncodeAlloc) {}
};

class Decoder : public qo_host::Decoder {
 public:
  Decoder() : qo_host::Decoder(&VideoDecodeAlloc) {}
};

using Packet = qo_host::StoredPacket;
using qo_host::StorePacket;

// A decoded picture, its lines packed: plane p holds height lines of its
// width in bytes.
struct Picture {
  uint64_t frame_id = 0;
  std::vector<uint8_t> planes[3];
  bool SamePixels(const Picture& other) const {
    return planes[0] == other.planes[0] && planes[1] == other.planes[1] &&
           planes[2] == other.planes[2];
  }
};

// Where decoded frames go: the geometry to copy by, and the copies.
struct Received {
  int width = 0;
  int height = 0;
  bool ten_bit = false;
  std::vector<Picture> pictures;
};

inline int32_t StorePicture(const _OruVideoImageFrame* frame, void* user) {
  auto& received = *static_cast<Received*>(user);
  const int b = received.ten_bit ? 2 : 1;
  const int widths[3] = {received.width * b, received.width / 2 * b, received.width / 2 * b};
  Picture picture;
  picture.frame_id = frame->info.frameId;
  for (int p = 0; p < 3; ++p) {
    picture.planes[p].resize(static_cast<size_t>(widths[p]) * received.height);
    if (widths[p] == 0) continue;  // a picture 1 sample wide has no chroma
    for (int y = 0; y < received.height; ++y) {
      std::memcpy(picture.planes[p].data() + static_cast<size_t>(y) * widths[p],
                  frame->plane[p] + static_cast<ptrdiff_t>(y) * frame->stride[p],
                  static_cast<size_t>(widths[p]));
    }
  }
  received.pictures.push_back(std::move(picture));
  return 0;
}

}  // namespace qo_reliability
