// Encoder adapter. Its messages must be logged from this file: their source
// suffix names it.

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "dnx_codec.h"
#include "host_log.h"
#include "worker_count.h"

namespace {

constexpr int kLogLevel = 3;

// The codec's result for planes that do not cover the configured picture.
constexpr int kPictureTooSmall = -2;

bool IsTenBit(uint32_t pixel_format) {
  return pixel_format == QO_FOURCC_P10L || pixel_format == QO_FOURCC_P10B;
}

}  // namespace

DNxEncoder::DNxEncoder(CodecFactory factory) noexcept : factory(factory) {}

// Members go in reverse order: the output buffer, then the codec (which joins
// its workers), then the callback, and the library reference last.
DNxEncoder::~DNxEncoder() = default;

bool DNxEncoder::Init(const _OruVideoCodecParam* param) {
  if (param->fourcc != QO_FOURCC_QOVC) return false;

  const uint32_t format = param->pixelFormat;
  if (format != QO_FOURCC_422P && !IsTenBit(format)) {
    LogFormatted(kLogLevel,
                 QO_PLUGIN_MESSAGE("DN only support pixel format is 422p 422p10, so not {}.", 48),
                 format);
    return false;
  }
  const uint32_t width = param->width;
  const uint32_t height = param->height;
  if (width <= 16 || height <= 8) {
    LogFormatted(kLogLevel, QO_PLUGIN_MESSAGE("DN not support {}x{}.", 53), width, height);
    return false;
  }
  // A last row needs at least 8 picture lines: remainders 1 to 7 are refused.
  const uint32_t height_rest = height % 16;
  if (width % 16 != 0 || (height_rest >= 1 && height_rest <= 7)) {
    LogFormatted(kLogLevel, QO_PLUGIN_MESSAGE("DN not support {}x{}.", 58), width, height);
    return false;
  }
  if (param->frameRateNum == 0 || param->frameRateDen == 0) {
    LogFormatted(kLogLevel, QO_PLUGIN_MESSAGE("DN not support fps {}/{}.", 63), param->frameRateNum,
                 param->frameRateDen);
    return false;
  }
  // Wrapping unsigned arithmetic, division before multiplication.
  uint32_t target = param->bitrateKbps * 125u;
  target /= param->frameRateNum;
  target *= param->frameRateDen;
  // A frame coded to this target would not fit the output buffer. The codec
  // takes the target as signed: a negative one asks for the smallest frames.
  if (static_cast<int32_t>(target) > kMaxFrameTargetBytes) {
    LogFormatted(
        kLogLevel,
        QO_PLUGIN_MESSAGE("DN not support bitrate {} at fps {}/{}, frame size {} > {}.", 65),
        param->bitrateKbps, param->frameRateNum, param->frameRateDen, target,
        static_cast<uint32_t>(kMaxFrameTargetBytes));
    return false;
  }

  // Every frame is kept within the buffer by coding rows at higher indices
  // where it would not fit; that needs room for every row at the top index.
  const bool interlaced = param->scanMode == 1;
  const int64_t top_index_bytes = TopIndexFrameBytes(
      static_cast<int32_t>(width), static_cast<int32_t>(height), interlaced, IsTenBit(format));
  if (8 + top_index_bytes > kEncodeBufferBytes) {
    LogFormatted(
        kLogLevel,
        QO_PLUGIN_MESSAGE(
            "DN not support {}x{}, a frame at the coarsest quantiser may take {} > {} bytes.", 76),
        width, height, 8 + top_index_bytes, static_cast<uint32_t>(kEncodeBufferBytes));
    return false;
  }

  if (!library.Held()) library = qo::ModuleReference::OnOwnModule();
  try {
    // reset() stores the new codec before it destroys the old one.
    codec.reset(factory());
    if (!codec) return false;

    LowlatencyConfig config{};
    config.width = static_cast<int32_t>(width);
    config.height = static_cast<int32_t>(height);
    config.interlaced = interlaced;
    config.ten_bit = IsTenBit(format);
    config.thread_count = EncoderThreadRequest(height);
    config.target_frame_bytes = static_cast<int32_t>(target);
    config.reserved = 0;

    codec->SetOutputCallback(&DNxEncoder::OnSliceEncoded, this);
    if (codec->Init(&config) < 0) {
      codec.reset();
      return false;
    }
    if (!outputBuffer) outputBuffer = std::make_unique_for_overwrite<uint8_t[]>(kEncodeBufferBytes);
  } catch (...) {
    // Threads or memory could not be had: the handle is left without a codec.
    codec.reset();
    return false;
  }
  pixelFormat = format;
  initWidth = width;
  initHeight = height;
  return true;
}

bool DNxEncoder::Encode(const _OruVideoImageFrame* frame, PacketCallback&& callback) {
  if (!codec) return false;
  if (frame->pixelFormat != pixelFormat) {
    LogFormatted(
        kLogLevel,
        QO_PLUGIN_MESSAGE("DN frame pixel format {} differs from the init format {}.", 107),
        frame->pixelFormat, pixelFormat);
    return false;
  }
  int32_t sample_format;
  if (pixelFormat == QO_FOURCC_422P) {
    sample_format = 0;
  } else if (pixelFormat == QO_FOURCC_P10L) {
    sample_format = 1;
  } else {
    // p10b: accepted at init, but no picture is ever in it.
    LogFormatted(
        kLogLevel,
        QO_PLUGIN_MESSAGE("DN can not encode pixel format {} frames, only 422p and p10l.", 114),
        pixelFormat);
    return false;
  }

  packetCallback = std::move(callback);
  frameInfo = frame->info;
  sliceCounter = 0;

  LowlatencyPicture picture{};
  picture.y = frame->plane[0];
  picture.cb = frame->plane[1];
  picture.cr = frame->plane[2];
  picture.y_stride = frame->stride[0];
  picture.cb_stride = frame->stride[1];
  picture.cr_stride = frame->stride[2];
  picture.width = static_cast<int32_t>(frame->info.width);
  picture.height = static_cast<int32_t>(frame->info.height);
  picture.format = sample_format;

  // The codec reads its init size from the planes whatever the header says: a
  // smaller picture is refused, unread, as the codec refuses planes that do
  // not cover its rows.
  int n = kPictureTooSmall;
  if (frame->info.width >= initWidth && frame->info.height >= initHeight) {
    try {
      n = codec->EncodeFrame(&picture, outputBuffer.get(), kEncodeBufferBytes);
    } catch (...) {
      // The codec may have left band tasks reading the host's planes:
      // destroying it joins its workers before the call returns.
      codec.reset();
      return false;
    }
  }
  if (n < 0) {
    LogFormatted(kLogLevel, QO_PLUGIN_MESSAGE("The Qo encode failed {}.", 127), n);
    return false;
  }
  if (n > kEncodeBufferBytes) {
    LogFormatted(kLogLevel,
                 QO_PLUGIN_MESSAGE(
                     "The Qo encode buffer overflow {} > {}, please check your image buffer.", 134),
                 n, static_cast<unsigned>(kEncodeBufferBytes));
    return false;
  }
  return true;
}

int DNxEncoder::OnSliceEncoded(uint8_t* out, int32_t offset, int32_t size, void* user,
                               bool /*last_slice*/, const int32_t* /*field_bytes*/,
                               int32_t /*field_count*/) {
  if (user == nullptr) return 1;
  DNxEncoder& self = *static_cast<DNxEncoder*>(user);

  _OruVideoEncodedPacket packet;
  std::memset(&packet, 0, sizeof packet);
  packet.info = self.frameInfo;
  packet.info.packetFlag = 1;
  packet.size = static_cast<uint64_t>(static_cast<int64_t>(size));
  packet.data = out + static_cast<std::ptrdiff_t>(offset);
  packet.totalSlices = static_cast<uint16_t>((self.frameInfo.height + 15u) >> 4);
  packet.firstSlice = static_cast<uint16_t>(self.sliceCounter);
  ++self.sliceCounter;
  packet.sliceCount = 1;
  packet.pixelFormat = self.pixelFormat;

  if (self.packetCallback) {
    // Runs inside the codec's delivery loop, which must not be unwound.
    try {
      self.packetCallback(&packet);
    } catch (...) {
    }
  }
  return 1;
}
