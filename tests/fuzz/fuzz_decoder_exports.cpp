// Fuzz harness: a decoder handle driven through the plug-in's exports with a
// sequence of packets whose frame identifier, row index, row count, size and
// payload all come from the input, and now and then an init between them.
//
// Every payload is an exact-size heap copy, so that a read past it is seen;
// sizes that do not fit 32 bits, or whose low 32 bits claim more than the
// decoder's frame buffer holds, come with a short payload: the decoder must
// refuse them without reading. Every delivered frame is read in full.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "QoCodecPlugin.h"
#include "fuzz_common.h"
#include "kex_lowlatency.h"

namespace qo_fuzz_decoder_exports {

using qo_fuzz::Geometry;

struct FrameCheck {
  Geometry geometry;
  int delivered = 0;
  uint32_t checksum = 0;
  // A row of this frame was refused by the codec, and no packet of another
  // frame has come since: the frame has lost a row and must not be delivered
  // (every later row of it is refused too).
  bool refused_pending = false;
  uint64_t refused_id = 0;
  uint64_t packet_id = 0;  // of the packet being decoded
};

int32_t CheckFrame(const _OruVideoImageFrame* frame, void* user) {
  auto& check = *static_cast<FrameCheck*>(user);
  const Geometry& g = check.geometry;
  QO_FUZZ_CHECK(!(check.refused_pending && check.packet_id == check.refused_id));
  QO_FUZZ_CHECK(frame->pixelFormat == QO_FOURCC_422P || frame->pixelFormat == QO_FOURCC_P10L);
  const bool ten_bit = frame->pixelFormat == QO_FOURCC_P10L;
  QO_FUZZ_CHECK(ten_bit == g.ten_bit);
  QO_FUZZ_CHECK(frame->plane[3] == nullptr && frame->stride[3] == 0);
  QO_FUZZ_CHECK(frame->info.frameFlag == 0 || frame->info.frameFlag == 3);
  for (const uint8_t byte : frame->reserved) QO_FUZZ_CHECK(byte == 0);

  const int32_t b = ten_bit ? 2 : 1;
  const int32_t widths[3] = {g.width * b, (g.width >> 1) * b, (g.width >> 1) * b};
  for (int p = 0; p < 3; ++p) {
    QO_FUZZ_CHECK(frame->plane[p] != nullptr && frame->stride[p] >= widths[p]);
    // Every sample of the picture must be readable; 10-bit words in range.
    for (int32_t line = 0; line < g.height; ++line) {
      const uint8_t* bytes = frame->plane[p] + static_cast<ptrdiff_t>(line) * frame->stride[p];
      for (int32_t x = 0; x < widths[p]; x += b) {
        uint32_t sample = bytes[x];
        if (ten_bit) {
          sample |= uint32_t{bytes[x + 1]} << 8;
          QO_FUZZ_CHECK(sample <= 1023);
        }
        check.checksum = check.checksum * 31 + sample;
      }
    }
  }
  ++check.delivered;
  return 0;
}

Geometry GeometryFromSelector(uint8_t selector) {
  // Two more than the list: geometries without a compression ID.
  const size_t index = selector % (qo_fuzz::kGeometryCount + 2);
  if (index == qo_fuzz::kGeometryCount) return {1280, 720, true, false};
  if (index == qo_fuzz::kGeometryCount + 1) return {1280, 720, false, true};
  return qo_fuzz::kGeometries[index];
}

int Run(const uint8_t* data, size_t size) {
  qo_fuzz::FuzzInput in(data, size);
  Geometry g = GeometryFromSelector(in.Take<uint8_t>());
  const auto format_selector = in.Take<uint8_t>();
  // Mostly the format that matches the geometry; sometimes any code.
  uint32_t format = g.ten_bit ? QO_FOURCC_P10L : QO_FOURCC_422P;
  if (format_selector >= 0x80) format = qo_fuzz::kPixelFormats[format_selector % 5];
  g.ten_bit = format == QO_FOURCC_P10L || format == QO_FOURCC_P10B;

  _OruVideoCodecParam param;
  std::memset(&param, 0, sizeof param);
  param.fourcc = QO_FOURCC_QOVC;
  param.scanMode = g.interlaced ? 1 : 0;
  param.width = static_cast<uint32_t>(g.width);
  param.height = static_cast<uint32_t>(g.height);
  param.pixelFormat = format;
  const bool codable = ChooseCompressionId(g.interlaced, g.width, g.ten_bit) != 0 &&
                       (!g.interlaced || InterlacedHeightFits(g.height));

  const _OruVideoCodecOps ops = VideoDecodeAlloc(QO_FOURCC_QOVC);
  QO_FUZZ_CHECK(ops.handle != nullptr);
  const auto init = [&] {
    const OruVideoResult result = ops.init(ops.handle, &param);
    QO_FUZZ_CHECK(result == (codable ? OruVideoResult::Ok : OruVideoResult::InitFailed));
  };
  init();

  FrameCheck check{g};
  // Bounded so that no input takes long enough to pass for a hang: a packet
  // of a large picture costs a row decode even when it holds nothing.
  constexpr int kMaxPackets = 400;
  constexpr int kMaxInits = 8;
  int packets = 0;
  int inits = 0;
  while (in.Remaining() > 0 && packets < kMaxPackets) {
    const auto op = in.Take<uint8_t>();
    if (op == qo_fuzz::kOpReinit) {
      if (++inits > kMaxInits) continue;
      // A fresh codec: the rows it gets are the only ones it delivers from.
      init();
      check.refused_pending = false;
      continue;
    }
    ++packets;
    _OruVideoEncodedPacket packet;
    std::memset(&packet, 0, sizeof packet);
    packet.info.frameId = in.Take<uint8_t>();
    packet.info.frameFlag = (op & qo_fuzz::kOpFrameFlag) != 0 ? 1u : 0u;
    packet.firstSlice = in.Take<uint16_t>();
    packet.sliceCount = in.Take<uint16_t>();
    const auto size_mode = in.Take<uint8_t>();
    const std::vector<uint8_t> payload = in.TakeBytes(in.Take<uint16_t>());

    // new[] of 0 bytes still gives a pointer that owns none.
    const auto copy = std::make_unique<uint8_t[]>(payload.size());
    if (!payload.empty()) std::memcpy(copy.get(), payload.data(), payload.size());
    packet.data = copy.get();
    packet.size = payload.size();
    if (size_mode == qo_fuzz::kSizeNullEmpty) {
      packet.data = nullptr;
      packet.size = 0;
    } else if (size_mode == qo_fuzz::kSizeNull) {
      packet.data = nullptr;
    } else if (size_mode >= qo_fuzz::kSizeHuge) {
      // 8 MiB or more in the low 32 bits (negative as int32 with bit 0 of
      // the mode), and bits above 32 with bit 1.
      uint64_t low = 0x800000u +
                     static_cast<uint64_t>(size_mode - qo_fuzz::kSizeHuge) * 0x1000000u +
                     payload.size();
      if ((size_mode & 1) != 0) low |= 0x80000000u;
      packet.size = low + ((size_mode & 2) != 0 ? uint64_t{1} << 32 : 0);
    } else if (size_mode >= qo_fuzz::kSizeHighBits) {
      packet.size += uint64_t{size_mode} << 32;
    }

    const bool with_callback = (op & 2) == 0;
    // A row count other than 1 makes the host, not the stream, say which
    // rows a frame has (it may repeat or skip rows): no claim then.
    if (packet.info.frameId != check.refused_id || packet.sliceCount != 1)
      check.refused_pending = false;
    check.packet_id = packet.info.frameId;
    const OruVideoResult result =
        ops.process.decode(ops.handle, &packet, with_callback ? &CheckFrame : nullptr, &check);
    QO_FUZZ_CHECK(result == OruVideoResult::Ok || result == OruVideoResult::DecodeFailed);
    QO_FUZZ_CHECK(codable || result == OruVideoResult::DecodeFailed);
    if (result == OruVideoResult::DecodeFailed && codable && packet.data != nullptr) {
      check.refused_pending = true;
      check.refused_id = packet.info.frameId;
    }
  }
  QO_FUZZ_CHECK(ops.free(ops.handle) == OruVideoResult::Ok);
  return 0;
}

}  // namespace qo_fuzz_decoder_exports

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qo_fuzz_decoder_exports::Run(data, size);
}
