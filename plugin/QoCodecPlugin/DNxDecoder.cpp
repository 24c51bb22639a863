// Decoder adapter: follows each frame's packets by frame identifier and row
// index, feeds the expected rows to the codec and hands finished pictures to
// the host.

#include <cstdint>
#include <cstring>
#include <utility>

#include "dnx_codec.h"
#include "worker_count.h"

namespace {

// Never equal to a packet's 16-bit row index: the rest of the frame is ignored
// until the frame identifier changes.
constexpr uint32_t kFrameAbandoned = 0xFFFFFFFFu;

}  // namespace

DNxDecoder::DNxDecoder(CodecFactory factory) noexcept : factory(factory) {}

// The codec goes first (its workers are joined), then the callback, and the
// library reference last.
DNxDecoder::~DNxDecoder() = default;

bool DNxDecoder::Init(const _OruVideoCodecParam* param) {
  if (param->fourcc != QO_FOURCC_QOVC) return false;
  // The codec is replaced: rows of a frame begun before it are gone with the
  // old one, so the rest of that frame is ignored as after a lost row (the
  // fresh codec would otherwise deliver it from its later rows alone).
  // Between frames nothing changes: the next frame identifier starts at row 0.
  if (nextSlice != 0) nextSlice = kFrameAbandoned;
  if (!library.Held()) library = qo::ModuleReference::OnOwnModule();
  try {
    // reset() stores the new codec before it destroys the old one.
    codec.reset(factory());
    if (!codec) return false;

    LowlatencyConfig config{};
    config.width = static_cast<int32_t>(param->width);
    config.height = static_cast<int32_t>(param->height);
    config.interlaced = param->scanMode == 1;
    config.ten_bit = param->pixelFormat == QO_FOURCC_P10L || param->pixelFormat == QO_FOURCC_P10B;
    config.thread_count = kDecoderThreadRequest;
    config.target_frame_bytes = 0;
    config.reserved = 0;

    codec->SetOutputCallback(&DNxDecoder::OnFrameDecoded, this);
    if (codec->Init(&config) < 0) {
      codec.reset();
      return false;
    }
  } catch (...) {
    // Threads or memory could not be had: the handle is left without a codec.
    codec.reset();
    return false;
  }
  return true;
}

bool DNxDecoder::Decode(const _OruVideoEncodedPacket* packet, FrameCallback&& callback) {
  if (!codec) return false;
  try {
    if (packet->info.frameId != packetInfo.frameId) {
      codec->Reset();
      nextSlice = 0;
    }
    const uint32_t first = packet->firstSlice;
    if (first != nextSlice) return true;  // lost, duplicate or late: ignored
    // The whole payload goes to the codec as the one row `first`. A packet
    // that holds no bytes, more than the codec's int32 size, or other than
    // one row would leave rows of the frame undecoded: refused before the
    // codec sees it, and the rest of the frame is ignored as after a lost
    // row, so that a frame is delivered only from rows of its own packets.
    if (packet->data == nullptr || packet->size == 0 || packet->size > uint64_t{INT32_MAX} ||
        packet->sliceCount != 1) {
      packetInfo.frameId = packet->info.frameId;
      nextSlice = kFrameAbandoned;
      return false;
    }

    nextSlice = first + 1;
    packetInfo = packet->info;
    frameCallback = std::move(callback);
    const auto size = static_cast<int32_t>(packet->size);
    return codec->DecodeSliceWithIdx(packet->data, size, static_cast<int32_t>(first)) >= 0;
  } catch (...) {
    // Whatever the codec holds of this frame is incomplete: drop the rest of
    // it; the next frame identifier resets the codec and decoding resumes.
    nextSlice = kFrameAbandoned;
    return false;
  }
}

int DNxDecoder::OnFrameDecoded(const LowlatencyPicture* picture, void* user) {
  if (user == nullptr || picture == nullptr) return 0;
  DNxDecoder& self = *static_cast<DNxDecoder*>(user);

  uint32_t pixel_format;
  if (picture->format == 0) {
    pixel_format = QO_FOURCC_422P;
  } else if (picture->format == 1) {
    pixel_format = QO_FOURCC_P10L;
  } else {
    return 0;
  }

  _OruVideoImageFrame frame;
  std::memset(&frame, 0, sizeof frame);
  frame.info = self.packetInfo;
  frame.info.frameFlag = self.packetInfo.frameFlag != 0 ? 3u : 0u;
  frame.plane[0] = picture->y;
  frame.plane[1] = picture->cb;
  frame.plane[2] = picture->cr;
  frame.plane[3] = nullptr;
  frame.stride[0] = picture->y_stride;
  frame.stride[1] = picture->cb_stride;
  frame.stride[2] = picture->cr_stride;
  frame.stride[3] = 0;
  frame.pixelFormat = pixel_format;

  if (self.frameCallback) {
    // Runs inside the codec's frame-end path, which must not be unwound.
    try {
      self.frameCallback(&frame);
    } catch (...) {
    }
  }
  return 0;
}
