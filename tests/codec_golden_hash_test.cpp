// Pins the exact output of the codec: a hash of every coded row and of every
// decoded picture for fixed 1080-line pictures, at full dispatch and with the
// scalar kernels forced. Any change to the arithmetic, the row format, the
// rate control or the band split shows up here; a pure speed change must
// leave every hash as it is.
//
// The pictures are made in this file with integer arithmetic only, so that
// they do not depend on the helpers or on the maths library.

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu.h"
#include "kex_lowlatency.h"
#include "process_utils.h"

namespace {

// FNV-1a, 64 bits.
class Hash64 {
 public:
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 0x100000001B3ull;
  }
  void AddInt(int64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    Add(b, sizeof b);
  }
  uint64_t Value() const { return h_; }

 private:
  uint64_t h_ = 0xCBF29CE484222325ull;
};

uint32_t Mix(uint32_t x, uint32_t y, uint32_t salt) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ salt * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// A photograph-like picture: gradients, hard-edged shapes, a fine grating,
// blocky chroma and per-sample noise, moving a little with `frame`. Samples
// in 10-bit units (0..1023) before the bit depth is applied.
int Sample10(int p, int x, int y, int w, int h, int frame) {
  const int xs = p == 0 ? x : 2 * x;  // luma coordinates
  const int sx = xs + 3 * frame;
  int v = p == 0 ? 160 + (560 * xs) / w + (200 * y) / h : 512 + ((p == 1 ? 1 : -1) * 240 * (xs - y)) / w;
  const int dx = sx - w / 3, dy = y - (2 * h) / 5;
  if (dx * dx + dy * dy < (h / 8) * (h / 8)) v += p == 0 ? 220 : 90;  // a disc
  if (sx % 480 > 300 && sx % 480 < 340) v -= p == 0 ? 260 : 70;        // bars
  if (y > (11 * h) / 20) {                                               // a grating
    const int phase = (sx * 7 + y * 5) % 16;
    v += (phase < 8 ? phase : 15 - phase) * (p == 0 ? 14 : 5) - (p == 0 ? 49 : 17);
  }
  if (p != 0 && ((sx / 96 + y / 64) & 1)) v += p == 1 ? 60 : -60;  // chroma checks
  const uint32_t n = Mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                         static_cast<uint32_t>(p * 131 + frame));
  v += static_cast<int>(n % 41) - 20;  // grain
  return v < 0 ? 0 : v > 1023 ? 1023 : v;
}

struct Planes {
  std::vector<uint8_t> bytes[3];
  int stride[3] = {0, 0, 0};
};

Planes MakePlanes(int w, int h, bool ten_bit, int frame) {
  Planes planes;
  const int b = ten_bit ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    const int pw = p == 0 ? w : w / 2;
    planes.stride[p] = pw * b + 32;  // padded rows
    planes.bytes[p].assign(static_cast<size_t>(planes.stride[p]) * h, 0xA5);
    for (int y = 0; y < h; ++y) {
      uint8_t* row = planes.bytes[p].data() + static_cast<size_t>(y) * planes.stride[p];
      for (int x = 0; x < pw; ++x) {
        const int v = Sample10(p, x, y, w, h, frame);
        if (ten_bit) {
          row[2 * x] = static_cast<uint8_t>(v & 0xFF);
          row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
        } else {
          row[x] = static_cast<uint8_t>(v >> 2);
        }
      }
    }
  }
  return planes;
}

struct Row {
  int32_t offset;
  std::vector<uint8_t> bytes;
};

int OnRow(uint8_t* out, int32_t offset, int32_t size, void* user, bool, const int32_t*, int32_t) {
  static_cast<std::vector<Row>*>(user)->push_back(
      {offset, std::vector<uint8_t>(out + offset, out + offset + size)});
  return 0;
}

struct Decoded {
  int frames = 0;
  int w = 0;
  int h = 0;
  bool ten_bit = false;
  Hash64 hash;
};

int OnPicture(const LowlatencyPicture* picture, void* user) {
  auto& d = *static_cast<Decoded*>(user);
  const int b = d.ten_bit ? 2 : 1;
  const uint8_t* planes[3] = {picture->y, picture->cb, picture->cr};
  const int32_t strides[3] = {picture->y_stride, picture->cb_stride, picture->cr_stride};
  for (int p = 0; p < 3; ++p) {
    const size_t row_bytes = static_cast<size_t>(p == 0 ? d.w : d.w / 2) * b;
    for (int y = 0; y < d.h; ++y) d.hash.Add(planes[p] + static_cast<ptrdiff_t>(y) * strides[p], row_bytes);
  }
  ++d.frames;
  return 0;
}

struct GoldenCase {
  const char* name;
  bool interlaced;
  bool ten_bit;
  uint64_t coded_hash;
  uint64_t decoded_hash;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

struct Result {
  uint64_t coded = 0;
  uint64_t decoded = 0;
};

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 3;  // the later frames start from the earlier frames' mean quantiser
// The encoder adapter's figures for 145 Mbit/s at 30000/1001 frames/s and
// 1080 lines: 18,125,000 / 30000 * 1001 bytes per frame, 4 workers.
constexpr int32_t kTargetFrameBytes = 18125000 / 30000 * 1001;
constexpr int32_t kEncoderThreads = 4;
constexpr int32_t kDecoderThreads = 4;

Result EncodeAndDecode(const GoldenCase& c) {
  const LowlatencyConfig enc_config{kWidth, kHeight, c.interlaced, c.ten_bit, kEncoderThreads,
                                    kTargetFrameBytes, 0};
  const LowlatencyConfig dec_config{kWidth, kHeight, c.interlaced, c.ten_bit, kDecoderThreads, 0, 0};
  std::unique_ptr<KexLowlatencyEncoder> enc(CreateDNXHDEncoder());
  std::unique_ptr<KexLowlatencyDecoder> dec(CreateDNXHDDecoder());
  std::vector<Row> rows;
  Decoded decoded;
  decoded.w = kWidth;
  decoded.h = kHeight;
  decoded.ten_bit = c.ten_bit;
  enc->SetOutputCallback(&OnRow, &rows);
  dec->SetOutputCallback(&OnPicture, &decoded);
  EXPECT_EQ(enc->Init(&enc_config), 1);
  EXPECT_EQ(dec->Init(&dec_config), 1);

  std::vector<uint8_t> out(8 << 20);
  Hash64 coded;
  for (int f = 0; f < kFrames; ++f) {
    Planes planes = MakePlanes(kWidth, kHeight, c.ten_bit, f);
    const LowlatencyPicture picture{planes.bytes[0].data(), planes.bytes[1].data(), planes.bytes[2].data(),
                                    planes.stride[0],       planes.stride[1],       planes.stride[2],
                                    kWidth,                 kHeight,                c.ten_bit ? 1 : 0};
    rows.clear();
    const int total = enc->EncodeFrame(&picture, out.data(), static_cast<int32_t>(out.size()));
    coded.AddInt(total);
    for (size_t i = 0; i < rows.size(); ++i) {
      coded.AddInt(rows[i].offset);
      coded.AddInt(static_cast<int64_t>(rows[i].bytes.size()));
      coded.Add(rows[i].bytes.data(), rows[i].bytes.size());
      EXPECT_EQ(dec->DecodeSliceWithIdx(rows[i].bytes.data(), static_cast<int32_t>(rows[i].bytes.size()),
                                        static_cast<int32_t>(i)),
                1);
    }
  }
  EXPECT_EQ(decoded.frames, kFrames);
  return {coded.Value(), decoded.hash.Value()};
}

class GoldenHashTest : public testing::TestWithParam<GoldenCase> {
 protected:
  void TearDown() override { qo::SetCpuFlagsMask(~0u); }
};

TEST_P(GoldenHashTest, CodedRowsAndDecodedPicturesNeverChange) {
  // The band split, and so the rate control, follows the worker count, which
  // the encoder limits to the processor count.
  if (qo::ReportedProcessorCount() < kEncoderThreads) GTEST_SKIP() << "needs 4 processors";
  const GoldenCase& c = GetParam();
  for (const uint32_t mask : {~0u, 0u}) {
    qo::SetCpuFlagsMask(mask);
    const Result r = EncodeAndDecode(c);
    const std::string level = mask == 0 ? "scalar" : "full dispatch";
    EXPECT_EQ(r.coded, c.coded_hash) << c.name << ", " << level << ": coded hash 0x" << std::hex
                                     << r.coded;
    EXPECT_EQ(r.decoded, c.decoded_hash)
        << c.name << ", " << level << ": decoded hash 0x" << std::hex << r.decoded;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, GoldenHashTest,
    testing::Values(GoldenCase{"p1080_8bit", false, false, 0x55253e2a79ce36a5ull, 0x9b5b87a546313839ull},
                    GoldenCase{"p1080_10bit", false, true, 0x7505a398b91f8b68ull, 0x9e0c88b9a774950eull},
                    GoldenCase{"i1080_8bit", true, false, 0x321f635c3649e4a2ull, 0x483cbda06c9a0831ull},
                    GoldenCase{"i1080_10bit", true, true, 0x6f782f60d9135cb3ull, 0xc18396a2fd090b10ull}),
    [](const testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

}  // namespace
