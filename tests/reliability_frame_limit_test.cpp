// Frames that the rate control alone would push past the output buffer: a cut
// from black to noise, rows that alternate busy and flat, noise throughout, at
// a middle rate and at the largest rate init takes. Every frame comes out
// whole, within the buffer, and decodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "reliability_host.h"

namespace {

using namespace qo_reliability;

// The output buffer less the 8 bytes before the first row.
constexpr uint64_t kRoom = 8388608 - 8;

enum class Content { kCut, kAlternating, kNoise };

// Black (studio range), or uniform noise over the studio range; `alternating`
// keeps noise in every other 16 lines only.
void Paint(qo_test::TestPicture& pic, bool noise, bool alternating, uint32_t seed) {
  const bool t = pic.TenBit();
  uint32_t r = seed * 2654435761u + 1;
  for (int p = 0; p < 3; ++p) {
    const int lo = t ? 64 : 16;
    const int hi = p == 0 ? (t ? 940 : 235) : (t ? 960 : 240);
    const int black = p == 0 ? lo : (t ? 512 : 128);
    for (int y = 0; y < pic.Height(); ++y) {
      const bool busy = noise && (!alternating || (y / 16) % 2 == 0);
      for (int x = 0; x < pic.Plane(p).width; ++x) {
        r = r * 1664525u + 1013904223u;
        pic.SetSample(
            p, x, y,
            busy ? lo + static_cast<int>((r >> 8) % static_cast<uint32_t>(hi - lo + 1)) : black);
      }
    }
  }
}

// What a frame looks like when its blocks decode where they belong: the mean
// of every 8 x 16 area (two blocks, one of each field when interlaced) is
// within a few steps of the source's, whatever the quantiser took of the
// detail.
struct BlockMeans {
  const qo_test::TestPicture* source;
  int frames = 0;
  int worst = 0;  // largest difference of an area's sum, in samples
};

int32_t CompareBlockMeans(const _OruVideoImageFrame* frame, void* user) {
  auto& check = *static_cast<BlockMeans*>(user);
  const qo_test::TestPicture& src = *check.source;
  const int b = src.TenBit() ? 2 : 1;
  ++check.frames;
  for (int p = 0; p < 3; ++p) {
    const int width = src.Plane(p).width;
    for (int y0 = 0; y0 + 16 <= src.Height(); y0 += 16) {
      for (int x0 = 0; x0 + 8 <= width; x0 += 8) {
        int sum = 0;
        for (int y = y0; y < y0 + 16; ++y) {
          const uint8_t* line = frame->plane[p] + static_cast<ptrdiff_t>(y) * frame->stride[p];
          for (int x = x0; x < x0 + 8; ++x) {
            const int decoded = b == 2 ? line[2 * x] | line[2 * x + 1] << 8 : line[x];
            sum += decoded - src.Sample(p, x, y);
          }
        }
        check.worst = std::max(check.worst, std::abs(sum) / 128);
      }
    }
  }
  return 0;
}

// A geometry and its bit rate, and the frame rate that rate is spread over.
struct Case {
  Geometry g;
  uint32_t rate_num;
  uint32_t rate_den;
};

// A middle rate, and the largest init takes: 1,048,575 x 125 / 125 x 8 =
// 8,388,600 bytes a frame.
const Case kCases[] = {
    {{"2160p 8-bit, 700 Mbit/s", 3840, 2160, false, false, 700000}, 30000, 1001},
    {{"2160p 8-bit, largest rate", 3840, 2160, false, false, 1048575}, 125, 8},
    {{"2160p 10-bit, 700 Mbit/s", 3840, 2160, false, true, 700000}, 30000, 1001},
    {{"2160p 10-bit, largest rate", 3840, 2160, false, true, 1048575}, 125, 8},
    {{"7680x2160 8-bit, 1.1 Gbit/s", 7680, 2160, false, false, 1100000}, 24, 1},
    {{"7680x2160 8-bit, largest rate", 7680, 2160, false, false, 1048575}, 125, 8},
    {{"1080i 10-bit, 220 Mbit/s", 1920, 1080, true, true, 220000}, 30000, 1001},
    {{"1080i 10-bit, largest rate", 1920, 1080, true, true, 1048575}, 125, 8},
};

class FrameLimitTest : public ::testing::TestWithParam<Case> {};

TEST_P(FrameLimitTest, EveryFrameIsDeliveredWholeWithinTheBuffer) {
  const Geometry& c = GetParam().g;
  const uint32_t format = c.ten_bit ? QO_FOURCC_P10L : QO_FOURCC_422P;
  const _OruVideoCodecParam param =
      qo_host::Param(static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height), format,
                     c.interlaced, c.kbps, GetParam().rate_num, GetParam().rate_den);
  const size_t rows = static_cast<size_t>((c.height + 15) / 16);
  qo_test::TestPicture picture(c.width, c.height, c.ten_bit);
  for (const Content content : {Content::kCut, Content::kAlternating, Content::kNoise}) {
    // A fresh pair per content: the cut starts from black's quantiser.
    Encoder encoder;
    Decoder decoder;
    ASSERT_EQ(encoder.Init(param), OruVideoResult::Ok);
    ASSERT_EQ(decoder.Init(param), OruVideoResult::Ok);
    const int frames = content == Content::kCut ? 3 : 2;
    for (int f = 0; f < frames; ++f) {
      const bool noise = content != Content::kCut || f > 0;
      SCOPED_TRACE(testing::Message() << (content == Content::kCut           ? "cut"
                                          : content == Content::kAlternating ? "alternating"
                                                                             : "noise")
                                      << ", frame " << f);
      Paint(picture, noise, content == Content::kAlternating, static_cast<uint32_t>(f + 1));
      std::vector<Packet> packets;
      ASSERT_EQ(encoder.Encode(picture.Frame(static_cast<uint64_t>(f + 1)), &StorePacket, &packets),
                OruVideoResult::Ok);
      ASSERT_EQ(packets.size(), rows);
      // One buffer, rows back to back from its byte 8.
      const uint8_t* const first = packets[0].record.data;
      uint64_t bytes = 0;
      for (size_t i = 0; i < rows; ++i) {
        EXPECT_EQ(packets[i].record.firstSlice, i);
        EXPECT_EQ(packets[i].record.data, first + bytes);
        bytes += packets[i].record.size;
      }
      EXPECT_LE(bytes, kRoom);

      BlockMeans check{&picture};
      for (const Packet& p : packets) {
        ASSERT_EQ(decoder.Decode(p.Record(), &CompareBlockMeans, &check), OruVideoResult::Ok);
      }
      ASSERT_EQ(check.frames, 1);
      // A row out of place would put noise where black or flat lines belong.
      EXPECT_LE(check.worst, c.ten_bit ? 16 : 4);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FrameLimitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* s = info.param.g.name; *s != '\0'; ++s)
                             name += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                           return name;
                         });

}  // namespace
