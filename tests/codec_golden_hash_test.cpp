// Pins the exact output of the codec: a hash of every coded row and of every
// decoded picture for fixed 1080-line pictures, at full dispatch and with the
// scalar kernels forced. Any change to the arithmetic, the row format, the
// rate control or the band split shows up here; a pure speed change must
// leave every hash as it is.
//
// The pictures are the host helper's Exact kind, made with integer arithmetic
// only, so that they do not depend on the maths library.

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
#include "qo_picture.h"
#include "test_picture.h"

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
    for (int y = 0; y < d.h; ++y)
      d.hash.Add(planes[p] + static_cast<ptrdiff_t>(y) * strides[p], row_bytes);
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
  const LowlatencyConfig enc_config{
      kWidth, kHeight, c.interlaced, c.ten_bit, kEncoderThreads, kTargetFrameBytes, 0};
  const LowlatencyConfig dec_config{kWidth, kHeight, c.interlaced, c.ten_bit, kDecoderThreads,
                                    0,      0};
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
    // Padded rows, the padding filled with a pattern the codec must not read.
    qo_host::Picture source(kWidth, kHeight, c.ten_bit, 32, 0xA5);
    qo_host::Paint(qo_host::PictureKind::Exact, f, source);
    const LowlatencyPicture picture = qo_test::CodecPicture(source);
    rows.clear();
    const int total = enc->EncodeFrame(&picture, out.data(), static_cast<int32_t>(out.size()));
    coded.AddInt(total);
    for (size_t i = 0; i < rows.size(); ++i) {
      coded.AddInt(rows[i].offset);
      coded.AddInt(static_cast<int64_t>(rows[i].bytes.size()));
      coded.Add(rows[i].bytes.data(), rows[i].bytes.size());
      EXPECT_EQ(
          dec->DecodeSliceWithIdx(rows[i].bytes.data(), static_cast<int32_t>(rows[i].bytes.size()),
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
    EXPECT_EQ(r.coded, c.coded_hash)
        << c.name << ", " << level << ": coded hash 0x" << std::hex << r.coded;
    EXPECT_EQ(r.decoded, c.decoded_hash)
        << c.name << ", " << level << ": decoded hash 0x" << std::hex << r.decoded;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, GoldenHashTest,
    testing::Values(
        GoldenCase{"p1080_8bit", false, false, 0x55253e2a79ce36a5ull, 0x9b5b87a546313839ull},
        GoldenCase{"p1080_10bit", false, true, 0x7505a398b91f8b68ull, 0x9e0c88b9a774950eull},
        GoldenCase{"i1080_8bit", true, false, 0x321f635c3649e4a2ull, 0x483cbda06c9a0831ull},
        GoldenCase{"i1080_10bit", true, true, 0x6f782f60d9135cb3ull, 0xc18396a2fd090b10ull}),
    [](const testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

}  // namespace
