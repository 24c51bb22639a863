// A band of rows that fails on a worker fails the host's encode call (the
// export's EncodeFailed) instead of leaving it waiting for the band's rows,
// and the handle goes on coding the next picture as before. The failure is
// injected through the codec's kernel table: a level-mask kernel that throws
// once, on whichever worker reaches the chosen call.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "DNXHDEncoder.h"
#include "dnx_codec.h"
#include "failing_kernel.h"
#include "reliability_host.h"

namespace {

using qo_test::g_mask_calls_before_throw;

KexLowlatencyEncoder* MakeFailingEncoder() {
  auto* encoder = new DNXHDEncoder();
  qo_test::InjectFailingMasks(*encoder);
  return encoder;
}

struct Rows {
  std::vector<std::vector<uint8_t>> payloads;
};

PacketCallback Keep(Rows& rows) {
  return [&rows](const _OruVideoEncodedPacket* packet) {
    rows.payloads.emplace_back(packet->data, packet->data + packet->size);
    return 0;
  };
}

TEST(BandFailureTest, FailsTheFrameAndTheHandleCodesOn) {
  const _OruVideoCodecParam param = qo_reliability::Param(1920, 1080, QO_FOURCC_422P);
  qo_test::TestPicture picture =
      qo_test::MakePicture(qo_test::PictureKind::Detailed, 1920, 1080, false);
  const _OruVideoImageFrame frame = picture.Frame(1);

  DNxEncoder reference;
  ASSERT_TRUE(reference.Init(&param));
  Rows expected;
  ASSERT_TRUE(reference.Encode(&frame, Keep(expected)));
  ASSERT_EQ(expected.payloads.size(), 68u);

  // The first group of some band, a group deep in the frame.
  for (const int throw_at : {0, 500}) {
    SCOPED_TRACE(testing::Message() << "throws at call " << throw_at);
    DNxEncoder encoder(&MakeFailingEncoder);
    ASSERT_TRUE(encoder.Init(&param));
    g_mask_calls_before_throw = throw_at;
    Rows failed;
    EXPECT_FALSE(encoder.Encode(&frame, Keep(failed)));
    EXPECT_LT(g_mask_calls_before_throw, -1);  // it threw
    EXPECT_LT(failed.payloads.size(), 68u);
    ASSERT_NE(encoder.codec, nullptr);

    Rows next;
    EXPECT_TRUE(encoder.Encode(&frame, Keep(next)));
    EXPECT_EQ(next.payloads, expected.payloads);
  }
  g_mask_calls_before_throw = -1;
}

}  // namespace
