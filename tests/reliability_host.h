#pragma once
// A host's side of the plug-in for the reliability tests: parameter records,
// handles that free themselves, packets kept beyond their callback and
// decoded pictures copied out of theirs. Everything goes through the three
// exports and the records they return.

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

#include "QoCodecPlugin.h"
#include "test_picture.h"

// Failure messages show result codes as numbers.
inline void PrintTo(OruVideoResult result, std::ostream* os) {
  *os << static_cast<int32_t>(result);
}

namespace qo_reliability {

inline _OruVideoCodecParam Param(uint32_t width, uint32_t height, uint32_t format,
                                 bool interlaced = false, uint32_t kbps = 20000,
                                 uint32_t rate_num = 25, uint32_t rate_den = 1) {
  _OruVideoCodecParam param;
  std::memset(&param, 0, sizeof param);
  param.fourcc = QO_FOURCC_QOVC;
  param.scanMode = interlaced ? 1 : 0;
  param.width = width;
  param.height = height;
  param.frameRateNum = rate_num;
  param.frameRateDen = rate_den;
  param.bitrateKbps = kbps;
  param.pixelFormat = format;
  return param;
}

// One handle from an Alloc export, freed through its own record.
class Handle {
 public:
  explicit Handle(_OruVideoCodecOps ops) : ops_(ops) {}
  ~Handle() {
    if (ops_.handle != nullptr) ops_.free(ops_.handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool Valid() const { return ops_.handle != nullptr; }
  const _OruVideoCodecOps& Ops() const { return ops_; }
  OruVideoResult Init(const _OruVideoCodecParam& param) const { return ops_.init(ops_.handle, &param); }
  // Frees now; the destructor then does nothing.
  OruVideoResult Free() {
    const OruVideoResult result = ops_.free(ops_.handle);
    ops_ = _OruVideoCodecOps{};
    return result;
  }

 private:
  _OruVideoCodecOps ops_;
};

class Encoder : public Handle {
 public:
  Encoder() : Handle(VideoEncodeAlloc(QO_FOURCC_QOVC)) {}
  OruVideoResult Encode(const _OruVideoImageFrame& frame, OruVideoPacketCallback callback,
                        void* user) const {
    return Ops().process.encode(Ops().handle, &frame, callback, user);
  }
};

class Decoder : public Handle {
 public:
  Decoder() : Handle(VideoDecodeAlloc(QO_FOURCC_QOVC)) {}
  OruVideoResult Decode(const _OruVideoEncodedPacket& packet, OruVideoFrameCallback callback,
                        void* user) const {
    return Ops().process.decode(Ops().handle, &packet, callback, user);
  }
};

// A packet kept beyond its callback: the record and a copy of its payload.
struct Packet {
  _OruVideoEncodedPacket record;
  std::vector<uint8_t> payload;

  // The record with its data pointing at the kept payload.
  _OruVideoEncodedPacket Record() const {
    _OruVideoEncodedPacket r = record;
    r.data = payload.data();
    r.size = payload.size();
    return r;
  }
};

inline int32_t StorePacket(const _OruVideoEncodedPacket* packet, void* user) {
  static_cast<std::vector<Packet>*>(user)->push_back(
      {*packet, std::vector<uint8_t>(packet->data, packet->data + packet->size)});
  return 0;
}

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
