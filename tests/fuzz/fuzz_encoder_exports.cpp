// Fuzz harness: an encoder handle driven through the plug-in's exports with
// init parameters, frame header, pixel format, strides, null planes and
// picture contents (10-bit words above 1023 included) from the input.
//
// Planes get exactly the bytes their stride and height describe, so a read
// outside them is seen. Geometries whose buffers would exceed what the
// harness is willing to allocate are skipped; those the codec must refuse
// for their size are tried. Every packet is checked against the frame it
// came from, every row of a successful frame must decode to exactly its
// size, and on request a second encoder on the plain kernels must produce
// the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DNXHDDecoder.h"
#include "QoCodecPlugin.h"
#include "cpu.h"
#include "dec_bit_reader.h"
#include "fuzz_common.h"
#include "kex_lowlatency.h"

namespace qo_fuzz_encoder_exports {

constexpr int64_t kMaxCodecBytes = int64_t{320} << 20;
// Pictures above this are slow to code under the sanitizers and reach no
// code that 3840 x 64 or 1920 x 128 do not.
constexpr int64_t kMaxPixels = 1920 * 128;
constexpr int64_t kMaxPlaneBytes = int64_t{64} << 20;
constexpr int64_t kCodecLimitBytes = int64_t{1} << 32;  // more is refused by Init

enum Flags : uint8_t {
  kTwoFrames = 1,
  kDecodeBack = 2,
  kPlainKernels = 4,
};

struct Geometry {
  int32_t width;
  int32_t height;
  bool interlaced;
  bool ten_bit;
  int32_t mb_rows;  // per field
  int32_t mb_cols;
  int32_t Rows() const { return interlaced ? 2 * mb_rows : mb_rows; }
};

// What the encoder allocates in Init for this geometry, or 0 when its size
// checks must refuse it (more than 4 GiB, or 32-bit offsets that overflow):
// such geometries are safe to try, since nothing is allocated.
int64_t CodecBytes(const Geometry& g) {
  if (g.width < 1 || g.height < 1 || g.mb_rows < 1) return 0;
  const int64_t fields = g.interlaced ? 2 : 1;
  // Checked before it is multiplied out: width x rows alone may pass 2^58.
  const int64_t blocks = int64_t{g.width} * g.mb_rows;
  if (blocks > INT32_MAX / 64) return 0;
  const int64_t coef = blocks * 64;
  const int64_t groups = (int64_t{g.mb_cols} + 7) / 8;
  const int64_t row = std::max<int64_t>(1000000, groups * (g.ten_bit ? 11798 : 10758));
  const int64_t total = 2 * fields * coef + g.mb_rows * row;
  return total > kCodecLimitBytes ? 0 : total;
}

struct Packet {
  _OruVideoEncodedPacket record;
  std::vector<uint8_t> payload;
};

struct PacketCheck {
  _OruVideoFrameInfo info;
  uint32_t pixel_format;
  std::vector<Packet> packets;
};

int32_t CheckPacket(const _OruVideoEncodedPacket* packet, void* user) {
  auto& check = *static_cast<PacketCheck*>(user);
  _OruVideoFrameInfo expected = check.info;
  expected.packetFlag = 1;
  QO_FUZZ_CHECK(std::memcmp(&packet->info, &expected, sizeof expected) == 0);
  QO_FUZZ_CHECK(packet->firstSlice == static_cast<uint16_t>(check.packets.size()));
  QO_FUZZ_CHECK(packet->sliceCount == 1);
  QO_FUZZ_CHECK(packet->totalSlices == static_cast<uint16_t>((check.info.height + 15u) >> 4));
  QO_FUZZ_CHECK(packet->pixelFormat == check.pixel_format);
  QO_FUZZ_CHECK(packet->size > 0 && packet->size < 8388608 && packet->data != nullptr);
  // The payload must be readable in full.
  check.packets.push_back({*packet, {packet->data, packet->data + packet->size}});
  return 0;
}

class Handle {
 public:
  Handle() : ops_(VideoEncodeAlloc(QO_FOURCC_QOVC)) { QO_FUZZ_CHECK(ops_.handle != nullptr); }
  ~Handle() { QO_FUZZ_CHECK(ops_.free(ops_.handle) == OruVideoResult::Ok); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  OruVideoResult Init(const _OruVideoCodecParam& param) const {
    return ops_.init(ops_.handle, &param);
  }
  OruVideoResult Encode(const _OruVideoImageFrame& frame, PacketCheck& check) const {
    check.packets.clear();
    return ops_.process.encode(ops_.handle, &frame, &CheckPacket, &check);
  }

 private:
  _OruVideoCodecOps ops_;
};

// Decodes every row on its own and requires each to take exactly its size.
void CheckRowsDecode(const Geometry& g, const std::vector<Packet>& packets) {
  std::unique_ptr<KexLowlatencyDecoder> codec(CreateDNXHDDecoder());
  QO_FUZZ_CHECK(codec != nullptr);
  const LowlatencyConfig config{g.width, g.height, g.interlaced, g.ten_bit, 2, 0, 0};
  if (codec->Init(&config) != 1) return;
  auto& decoder = static_cast<DNXHDDecoder&>(*codec);
  const int32_t b = g.ten_bit ? 2 : 1;
  const int32_t strides[3] = {g.width * b, (g.width >> 1) * b, (g.width >> 1) * b};
  std::vector<uint8_t> planes[3];
  for (int p = 0; p < 3; ++p) planes[p].resize(static_cast<size_t>(strides[p]) * g.height);
  const int32_t lines = g.interlaced ? 2 : 1;
  for (size_t k = 0; k < packets.size(); ++k) {
    const auto index = static_cast<int32_t>(k);
    const int32_t field = index >= g.mb_rows ? 1 : 0;
    const int32_t row = index % g.mb_rows;
    uint8_t* starts[3];
    for (int p = 0; p < 3; ++p) starts[p] = planes[p].data() + field * strides[p];
    const std::vector<uint8_t>& payload = packets[k].payload;
    BitReader reader(payload.data(), static_cast<int32_t>(payload.size()));
    const int32_t consumed =
        decoder.DecodeSliceRow(row, reader, starts[0], starts[1], starts[2], strides[0] * lines,
                               strides[1] * lines, strides[2] * lines);
    QO_FUZZ_CHECK(consumed == static_cast<int32_t>(payload.size()));
  }
}

int Run(const uint8_t* data, size_t size) {
  qo_fuzz::FuzzInput in(data, size);
  _OruVideoCodecParam param;
  std::memset(&param, 0, sizeof param);
  param.fourcc = QO_FOURCC_QOVC;
  param.scanMode = in.Take<uint8_t>();
  param.width = in.Take<uint32_t>();
  param.height = in.Take<uint32_t>();
  param.frameRateNum = in.Take<uint32_t>();
  param.frameRateDen = in.Take<uint32_t>();
  param.bitrateKbps = in.Take<uint32_t>();
  param.pixelFormat = qo_fuzz::kPixelFormats[in.Take<uint8_t>() % 5];
  const auto flags = in.Take<uint8_t>();
  const auto frame_format_selector = in.Take<uint8_t>();
  uint8_t stride_modes[3];
  int32_t stride_values[3];
  for (int p = 0; p < 3; ++p) {
    stride_modes[p] = in.Take<uint8_t>();
    stride_values[p] = in.Take<int32_t>();
  }
  _OruVideoImageFrame frame;
  std::memset(&frame, 0, sizeof frame);
  frame.info = in.Take<_OruVideoFrameInfo>();
  const std::vector<uint8_t> content = in.TakeRest();

  Geometry g{};
  g.width = static_cast<int32_t>(param.width);
  g.height = static_cast<int32_t>(param.height);
  g.interlaced = param.scanMode == 1;
  g.ten_bit = param.pixelFormat == QO_FOURCC_P10L || param.pixelFormat == QO_FOURCC_P10B;
  const int64_t rows = (int64_t{g.height} + 15) / 16;
  g.mb_rows = static_cast<int32_t>(g.interlaced ? rows / 2 : rows);
  g.mb_cols = g.width / 16;
  const int64_t codec_bytes = CodecBytes(g);
  if (codec_bytes > kMaxCodecBytes || int64_t{g.width} * g.height > kMaxPixels) return -1;

  Handle encoder;
  const bool configured = encoder.Init(param) == OruVideoResult::Ok;
  QO_FUZZ_CHECK(!configured || codec_bytes > 0);

  frame.pixelFormat = frame_format_selector < 0x80
                          ? param.pixelFormat
                          : qo_fuzz::kPixelFormats[frame_format_selector % 5];
  const bool words = frame.pixelFormat == QO_FOURCC_P10L;
  const int64_t b = words ? 2 : 1;
  std::vector<uint8_t> planes[3];
  bool valid =
      configured && frame.pixelFormat == param.pixelFormat && frame.pixelFormat != QO_FOURCC_P10B;
  for (int p = 0; p < 3; ++p) {
    if (!configured) {
      // No codec reads them: one byte each.
      planes[p].resize(1);
      frame.plane[p] = planes[p].data();
      frame.stride[p] = 1;
      continue;
    }
    const int64_t row_bytes = (p == 0 ? g.width : g.width >> 1) * b;
    int64_t stride = row_bytes;
    switch (stride_modes[p] & 3) {
      case 1: stride = row_bytes + (stride_values[p] & 0xFF); break;
      case 2: stride = stride_values[p]; break;
      case 3: stride = row_bytes - 1 - (stride_values[p] & 7); break;
      default: break;
    }
    // Exactly the bytes the codec may read when it takes the stride.
    int64_t bytes = stride >= 0 ? (g.height - 1) * stride + row_bytes : row_bytes;
    if (bytes > kMaxPlaneBytes) {
      stride = row_bytes;
      bytes = g.height * row_bytes;
    }
    planes[p].resize(static_cast<size_t>(std::max<int64_t>(bytes, 1)));
    frame.stride[p] = static_cast<int32_t>(stride);
    frame.plane[p] = (stride_modes[p] & 0x80) != 0 ? nullptr : planes[p].data();
    if (frame.plane[p] == nullptr || stride < row_bytes) valid = false;
    if (!content.empty()) {
      for (size_t i = 0; i < planes[p].size(); i += content.size()) {
        std::memcpy(planes[p].data() + i, content.data(),
                    std::min(content.size(), planes[p].size() - i));
      }
    }
  }

  // A second handle on the plain kernels: the same frames, the same bytes.
  std::unique_ptr<Handle> plain;
  if (configured && (flags & kPlainKernels) != 0 && qo::DetectedCpuFlags() != 0) {
    qo::SetCpuFlagsMask(0);
    plain = std::make_unique<Handle>();
    const OruVideoResult result = plain->Init(param);
    qo::SetCpuFlagsMask(~0u);
    QO_FUZZ_CHECK(result == OruVideoResult::Ok);
  }

  const int frames = (flags & kTwoFrames) != 0 ? 2 : 1;
  for (int f = 0; f < frames; ++f) {
    PacketCheck check{frame.info, param.pixelFormat, {}};
    const OruVideoResult result = encoder.Encode(frame, check);
    if (!valid) {
      QO_FUZZ_CHECK(result == OruVideoResult::EncodeFailed && check.packets.empty());
      continue;
    }
    const auto delivered = static_cast<int32_t>(check.packets.size());
    // Ok with every row, or a frame too large for the output buffer.
    QO_FUZZ_CHECK(result == OruVideoResult::Ok
                      ? delivered == g.Rows()
                      : result == OruVideoResult::EncodeFailed && delivered < g.Rows());
    if (plain) {
      PacketCheck plain_check{frame.info, param.pixelFormat, {}};
      QO_FUZZ_CHECK(plain->Encode(frame, plain_check) == result);
      QO_FUZZ_CHECK(plain_check.packets.size() == check.packets.size());
      for (size_t k = 0; k < check.packets.size(); ++k)
        QO_FUZZ_CHECK(plain_check.packets[k].payload == check.packets[k].payload);
    }
    if (result == OruVideoResult::Ok && (flags & kDecodeBack) != 0)
      CheckRowsDecode(g, check.packets);
  }
  return 0;
}

}  // namespace qo_fuzz_encoder_exports

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qo_fuzz_encoder_exports::Run(data, size);
}
