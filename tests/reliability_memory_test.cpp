// Resident memory follows what the codec writes: buffers that start as zeros
// are not committed up front, so a configuration with many rows, or a large
// picture, costs memory only as rows are coded and decoded.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "process_memory.h"
#include "reliability_host.h"

namespace {

using namespace qo_reliability;

constexpr int64_t kMiB = int64_t{1} << 20;

// 32 x 65535 progressive: 4096 rows, each with its row buffer of 1,000,000
// bytes (about 3.9 GB, were they filled up front).
TEST(ResidentMemoryTest, ManyRowInitsAddLittleResidentMemory) {
  const _OruVideoCodecParam param = Param(32, 65535, QO_FOURCC_422P);
  const int64_t before = qo_test::ResidentBytes();
  ASSERT_GT(before, 0);
  Encoder encoder;
  ASSERT_EQ(encoder.Init(param), OruVideoResult::Ok);
  Decoder decoder;
  ASSERT_EQ(decoder.Init(param), OruVideoResult::Ok);
  EXPECT_LT(qo_test::ResidentBytes() - before, 64 * kMiB);
}

// Such a pair still codes: every row goes through and the picture comes back
// as coded.
struct Decoded {
  std::vector<qo_test::TestPicture> pictures;
};

int32_t KeepPicture(const _OruVideoImageFrame* frame, void* user) {
  static_cast<Decoded*>(user)->pictures.push_back(qo_test::CopyFrame(*frame, 32, 65535, false));
  return 0;
}

TEST(ResidentMemoryTest, ManyRowPairStillRoundTrips) {
  // About 2 MB a frame: a row of two macroblocks gets some 500 bytes.
  const _OruVideoCodecParam param = Param(32, 65535, QO_FOURCC_422P, false, 400000);
  Encoder encoder;
  Decoder decoder;
  ASSERT_EQ(encoder.Init(param), OruVideoResult::Ok);
  ASSERT_EQ(decoder.Init(param), OruVideoResult::Ok);
  qo_test::TestPicture picture =
      qo_test::MakePicture(qo_test::PictureKind::Detailed, 32, 65535, false);
  std::vector<Packet> rows;
  ASSERT_EQ(encoder.Encode(picture.Frame(1), &qo_reliability::StorePacket, &rows),
            OruVideoResult::Ok);
  ASSERT_EQ(rows.size(), 4096u);
  Decoded decoded;
  for (const Packet& row : rows) {
    ASSERT_EQ(decoder.Decode(row.Record(), &KeepPicture, &decoded), OruVideoResult::Ok);
  }
  ASSERT_EQ(decoded.pictures.size(), 1u);
  const qo_test::Psnr psnr = qo_test::ComparePictures(picture, decoded.pictures[0]);
  EXPECT_GT(psnr.y, 30.0);
  EXPECT_GT(psnr.cb, 30.0);
}

}  // namespace
