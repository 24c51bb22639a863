// Geometry through the exports: the size checks of both inits hold for every
// pair of 32-bit widths and heights (the sanitizer build catches any product
// that overflows on the way), and interlaced heights that the rows cannot
// cover line for line are refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reliability_host.h"

namespace {

using namespace qo_reliability;

constexpr OruVideoResult kOk = OruVideoResult::Ok;
constexpr OruVideoResult kInitFailed = OruVideoResult::InitFailed;

// Extremes of the signed and unsigned views of a 32-bit size, the codec's own
// widths, and values around the limits of its 32-bit sizes.
const std::vector<uint32_t> kSizes = {
    0u,          1u,          15u,         16u,         17u,         32u,         1080u,
    1920u,       3840u,       65535u,      65536u,      0x00800000u, 0x01000000u, 0x3FFFFFF0u,
    0x40000000u, 0x7FFFFFF0u, 0x7FFFFFFFu, 0x80000000u, 0x80000010u, 0xFFFFFFF0u, 0xFFFFFFFFu};

TEST(GeometrySweep, EveryExtremePairIsRefusedOrServed) {
  for (const bool interlaced : {false, true}) {
    for (const uint32_t format : {QO_FOURCC_422P, QO_FOURCC_P10L}) {
      for (const uint32_t width : kSizes) {
        for (const uint32_t height : kSizes) {
          SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) +
                       (interlaced ? " interlaced " : " progressive ") +
                       (format == QO_FOURCC_P10L ? "10-bit" : "8-bit"));
          const _OruVideoCodecParam param = Param(width, height, format, interlaced);
          Encoder encoder;
          const OruVideoResult encoded = encoder.Init(param);
          EXPECT_TRUE(encoded == kOk || encoded == kInitFailed);
          Decoder decoder;
          const OruVideoResult decoded = decoder.Init(param);
          EXPECT_TRUE(decoded == kOk || decoded == kInitFailed);
        }
      }
    }
  }
}

// The two pairs whose checks once overflowed: the decoder's picture size at
// 2^31 x 2^31, and the encoder's coefficient buffer at 0x7FFFFFF0 x
// 0x7FFFFFFF, whose wrapped size passed.
TEST(GeometrySweep, OverflowingSizesAreRefused) {
  Decoder decoder;
  EXPECT_EQ(decoder.Init(Param(0x80000000u, 0x80000000u, QO_FOURCC_422P)), kInitFailed);
  Encoder encoder;
  EXPECT_EQ(encoder.Init(Param(0x7FFFFFF0u, 0x7FFFFFFFu, QO_FOURCC_422P)), kInitFailed);
  // The largest picture the decoder serves: 2 bytes a sample, within INT32_MAX.
  Decoder largest;
  EXPECT_EQ(largest.Init(Param(16, 0x3FFFFFFFu / 16, QO_FOURCC_422P)), kOk);
  Decoder too_large;
  EXPECT_EQ(too_large.Init(Param(16, 0x3FFFFFFFu / 16 + 1, QO_FOURCC_422P)), kInitFailed);
}

// Interlaced heights: each field must be height / 2 lines in half the
// frame's (height + 15) / 16 rows, so the height and its row count are even.
struct InterlacedHeight {
  uint32_t height;
  bool served;
};

class InterlacedHeightTest : public ::testing::TestWithParam<InterlacedHeight> {};

TEST_P(InterlacedHeightTest, RefusedUnlessEveryLineIsCoded) {
  const InterlacedHeight c = GetParam();
  const _OruVideoCodecParam param = Param(1920, c.height, QO_FOURCC_422P, true, 100000);
  Encoder encoder;
  Decoder decoder;
  const OruVideoResult expected = c.served ? kOk : kInitFailed;
  ASSERT_EQ(encoder.Init(param), expected);
  ASSERT_EQ(decoder.Init(param), expected);
  if (!c.served) return;

  // Served: as many rows as the packets announce, and every line comes back.
  const qo_test::TestPicture picture =
      qo_test::MakePicture(qo_test::PictureKind::Smooth, 1920, static_cast<int>(c.height), false);
  std::vector<Packet> rows;
  qo_test::TestPicture source = picture;
  ASSERT_EQ(encoder.Encode(source.Frame(1), &qo_reliability::StorePacket, &rows), kOk);
  const size_t total = (c.height + 15) >> 4;
  ASSERT_EQ(rows.size(), total);
  std::vector<qo_test::TestPicture> decoded;
  const auto keep = [](const _OruVideoImageFrame* frame, void* user) -> int32_t {
    auto& pictures = *static_cast<std::vector<qo_test::TestPicture>*>(user);
    pictures.push_back(
        qo_test::CopyFrame(*frame, 1920, static_cast<int>(frame->info.height), false));
    return 0;
  };
  for (const Packet& row : rows) {
    EXPECT_EQ(row.record.totalSlices, total);
    ASSERT_EQ(decoder.Decode(row.Record(), keep, &decoded), kOk);
  }
  ASSERT_EQ(decoded.size(), 1u);
  // Line by line: a line left out would come back as zeros.
  const qo_test::TestPicture& out = decoded[0];
  for (int line = 0; line < static_cast<int>(c.height); ++line) {
    for (const int x : {0, 960, 1919}) {
      ASSERT_LE(std::abs(out.Sample(0, x, line) - picture.Sample(0, x, line)), 24)
          << "line " << line << " x " << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Heights, InterlacedHeightTest,
    ::testing::Values(InterlacedHeight{1080, true}, InterlacedHeight{1088, true},
                      InterlacedHeight{576, true}, InterlacedHeight{64, true},
                      InterlacedHeight{60, true}, InterlacedHeight{32, true},
                      InterlacedHeight{720, false}, InterlacedHeight{40, false},
                      InterlacedHeight{1081, false}, InterlacedHeight{1099, false},
                      InterlacedHeight{2160, false}, InterlacedHeight{31, false},
                      InterlacedHeight{1090, false}, InterlacedHeight{486, false}),
    [](const ::testing::TestParamInfo<InterlacedHeight>& info) {
      return std::to_string(info.param.height) + "i";
    });

}  // namespace
