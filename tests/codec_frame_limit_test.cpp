// The encoder's frame limit: the worst case of a row at the top index, and
// frames that would pass the limit coded again row by row until they fit.
// The limit is lowered here so that small pictures reach it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DNXHDEncoder.h"
#include "bit_depth.h"
#include "enc_bit_writer.h"
#include "planar_picture.h"

namespace {

using Picture = qo_test::PlanarPicture;

std::unique_ptr<DNXHDEncoder> MakeEncoder(int32_t w, int32_t h, bool interlaced, bool ten_bit,
                                          int32_t target = 4000000) {
  auto enc = std::make_unique<DNXHDEncoder>();
  const LowlatencyConfig config{w, h, interlaced, ten_bit, 4, target, 0};
  EXPECT_EQ(enc->Init(&config), 1);
  return enc;
}

// Flat blocks whose DC swings from the darkest to the brightest sample and
// back from each block of a component to the next in coding order: every
// difference takes the largest DC category. Luma blocks go dark, bright
// across a macroblock (Y0 Y1 and Y4 Y5 in the order Y Y Cb Cr Y Y Cb Cr);
// chroma blocks go dark above, bright below. The first block of each
// component is dark: from the predictor's reset (half the range) that is the
// largest category as well. Lines count within the field when interlaced.
void FillLargestDcSwings(Picture& pic, bool interlaced) {
  const int max = SampleMax(pic.ten_bit);
  for (int p = 0; p < 3; ++p) {
    for (int32_t y = 0; y < pic.height; ++y) {
      const int32_t line = interlaced ? y / 2 : y;
      for (int32_t x = 0; x < pic.PlaneWidth(p); ++x) {
        const bool bright = p == 0 ? x % 16 >= 8 : line % 16 >= 8;
        pic.Set(p, x, y, bright ? max : 0);
      }
    }
  }
}

// Uniform noise over the whole 16-bit word when `words` (10-bit pictures
// whose words pass 1023), else over the sample range.
void FillNoise(Picture& pic, uint32_t seed, bool words = false) {
  const uint32_t span = words ? 65536u : static_cast<uint32_t>(SampleMax(pic.ten_bit)) + 1;
  uint32_t r = seed;
  for (int p = 0; p < 3; ++p) {
    for (int32_t y = 0; y < pic.height; ++y) {
      for (int32_t x = 0; x < pic.PlaneWidth(p); ++x) {
        r = r * 1664525u + 1013904223u;
        pic.Set(p, x, y, static_cast<int>((r >> 8) % span));
      }
    }
  }
}

int32_t CodeRowAt(DNXHDEncoder& enc, const LowlatencyPicture& view, int32_t field, int32_t slice,
                  int32_t q, std::vector<uint8_t>* bytes = nullptr) {
  std::vector<uint8_t> buffer(static_cast<size_t>(enc.slice_buffer_bytes));
  BitWriter writer(buffer.data());
  const int32_t size = enc.TransformAndEncodeSliceRow(writer, view, field, slice,
                                                      enc.qscale_table[static_cast<size_t>(q)], q);
  if (bytes != nullptr) bytes->assign(buffer.begin(), buffer.begin() + size);
  return size;
}

// The bound rests on the top index leaving no AC level, and on the longest DC
// code with its difference bits and the end-of-block code of each profile the
// encoder uses.
TEST(TopIndexBound, FollowsFromTheCodeTables) {
  for (const int32_t id : {1235, 1237, 1241, 1242, 1273}) {
    SCOPED_TRACE(id);
    const CidProfile& p = *FindCidProfile(id);
    const bool ten_bit = p.sample_bits == 10;
    int32_t block_bits = 0;
    for (int32_t n = 0; n <= MaxDcSize(ten_bit); ++n)
      block_bits = std::max(block_bits, p.dc_lengths[n] + n);
    block_bits += p.ac_lengths[p.eob_symbol];
    // Eight macroblocks of a 12-bit header and eight blocks, behind the count.
    const int32_t group_bytes = 2 + kGroupMacroblocks * (12 + kBlocksPerMb * block_bits) / 8;
    EXPECT_EQ(DNXHDEncoder::TopIndexSliceBytes(kGroupMacroblocks, ten_bit), group_bytes);

    DNXHDEncoder enc;
    enc.InitCidTables(id);
    for (const bool luma : {true, false}) {
      const uint16_t* m = enc.GetQuantMatrix(63, luma);
      for (int k = 1; k < 64; ++k) ASSERT_EQ(m[k], 0) << "position " << k;
    }
  }
}

// The worst content meets the bound exactly (whole groups); nothing else a
// picture can hold passes it, out-of-range 10-bit words included.
TEST(TopIndexBound, HoldsAgainstTheWorstContent) {
  struct Case {
    int32_t width;
    bool interlaced;
    bool ten_bit;
  };
  const Case cases[] = {
      {1920, false, false}, {3840, false, false}, {1024, false, false}, {1920, false, true},
      {3840, false, true},  {1920, true, false},  {1920, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << (c.interlaced ? "i " : "p ") << (c.ten_bit ? "10-bit" : "8-bit"));
    constexpr int32_t kHeight = 64;
    auto enc = MakeEncoder(c.width, kHeight, c.interlaced, c.ten_bit);
    const int32_t bound = DNXHDEncoder::TopIndexSliceBytes(enc->mb_cols, c.ten_bit);
    EXPECT_EQ(enc->top_slice_bytes, bound);
    const int32_t fields = c.interlaced ? 2 : 1;

    Picture pic(c.width, kHeight, c.ten_bit);
    FillLargestDcSwings(pic, c.interlaced);
    for (int32_t f = 0; f < fields; ++f) {
      for (int32_t s = 0; s < enc->mb_rows; ++s)
        EXPECT_EQ(CodeRowAt(*enc, pic.View(), f, s, 63), bound) << "field " << f << " row " << s;
    }
    for (const bool words : {false, true}) {
      if (words && !c.ten_bit) continue;
      FillNoise(pic, 11, words);
      for (int32_t f = 0; f < fields; ++f) {
        for (int32_t s = 0; s < enc->mb_rows; ++s)
          EXPECT_LE(CodeRowAt(*enc, pic.View(), f, s, 63), bound);
      }
    }
  }
}

struct Row {
  int32_t offset, size;
  int32_t field_bytes[2];
};

struct Rows {
  std::vector<Row> rows;
  static int Callback(uint8_t*, int32_t offset, int32_t size, void* user, bool,
                      const int32_t* field_bytes, int32_t) {
    static_cast<Rows*>(user)->rows.push_back({offset, size, {field_bytes[0], field_bytes[1]}});
    return 0;
  }
};

struct Frame {
  int result = 0;
  std::vector<Row> rows;
  std::vector<uint8_t> out;
};

Frame Encode(DNXHDEncoder& enc, LowlatencyPicture view) {
  Frame frame;
  Rows rows;
  enc.SetOutputCallback(&Rows::Callback, &rows);
  frame.out.assign(static_cast<size_t>(kEncoderFrameLimitBytes), 0);
  frame.result = enc.EncodeFrame(&view, frame.out.data(), kEncoderFrameLimitBytes);
  frame.rows = rows.rows;
  return frame;
}

// Every row delivered, back to back from offset 8, within the limit.
void ExpectWhole(const Frame& frame, int32_t rows, int32_t limit) {
  ASSERT_EQ(frame.rows.size(), static_cast<size_t>(rows));
  int32_t offset = 8;
  for (const Row& row : frame.rows) {
    EXPECT_EQ(row.offset, offset);
    offset += row.size;
  }
  EXPECT_EQ(frame.result, offset);
  EXPECT_LE(frame.result, limit);
}

// 1920 x 256 progressive: 16 rows in four bands of four. Unlimited, the frame
// takes several times the limit set here.
TEST(FrameLimit, RowsAreCodedAgainUntilTheFrameFits) {
  Picture pic(1920, 256, false);
  pic.FillDetailed(3);
  auto unlimited = MakeEncoder(1920, 256, false, false);
  const Frame reference = Encode(*unlimited, pic.View());
  const int32_t limit = 8 + (reference.result - 8) / 3;
  ASSERT_GT(limit, 8 + 16 * unlimited->top_slice_bytes);

  auto enc = MakeEncoder(1920, 256, false, false);
  enc->frame_limit_bytes = limit;
  const Frame frame = Encode(*enc, pic.View());
  ExpectWhole(frame, 16, limit);
  // Each row is the row coded at the index it reports.
  for (int32_t s = 0; s < 16; ++s) {
    SCOPED_TRACE(s);
    const int32_t q = enc->slice_q[static_cast<size_t>(s)];
    std::vector<uint8_t> fresh;
    CodeRowAt(*enc, pic.View(), 0, s, q, &fresh);
    const Row& row = frame.rows[static_cast<size_t>(s)];
    ASSERT_EQ(static_cast<size_t>(row.size), fresh.size());
    EXPECT_EQ(std::memcmp(frame.out.data() + row.offset, fresh.data(), fresh.size()), 0);
  }
  // Each band stays within its quarter of the room.
  for (int32_t band = 0; band < 4; ++band) {
    int64_t bytes = 0;
    for (int32_t s = 4 * band; s < 4 * band + 4; ++s)
      bytes += frame.rows[static_cast<size_t>(s)].size;
    EXPECT_LE(bytes, (limit - 8) / 4) << "band " << band;
  }

  // The same picture on a fresh encoder gives the same bytes; so does the
  // next picture on both.
  auto again = MakeEncoder(1920, 256, false, false);
  again->frame_limit_bytes = limit;
  for (int i = 0; i < 2; ++i) {
    const Frame a = i == 0 ? frame : Encode(*enc, pic.View());
    const Frame b = Encode(*again, pic.View());
    ASSERT_EQ(a.result, b.result);
    EXPECT_EQ(std::memcmp(a.out.data(), b.out.data(), static_cast<size_t>(a.result)), 0);
  }
}

// Interlaced: field 1 shares what field 0 left, not half the room. Field 0
// (even lines) is flat, field 1 busy.
TEST(FrameLimit, TheSecondFieldTakesWhatTheFirstLeft) {
  Picture pic(1920, 256, true);
  FillNoise(pic, 5);
  for (int p = 0; p < 3; ++p) {
    for (int32_t y = 0; y < pic.height; y += 2) {
      for (int32_t x = 0; x < pic.PlaneWidth(p); ++x) pic.Set(p, x, y, 512);
    }
  }
  auto unlimited = MakeEncoder(1920, 256, true, true);
  const Frame reference = Encode(*unlimited, pic.View());
  const int32_t field0 = reference.rows.back().field_bytes[0];
  const int32_t field1 = reference.rows.back().field_bytes[1];
  ASSERT_LT(field0, field1 / 10);
  const int32_t limit = 8 + field0 + field1 / 2;

  auto enc = MakeEncoder(1920, 256, true, true);
  enc->frame_limit_bytes = limit;
  const Frame frame = Encode(*enc, pic.View());
  ExpectWhole(frame, 16, limit);
  // Field 0 never came near its half: coded as without the limit.
  EXPECT_EQ(frame.rows.back().field_bytes[0], field0);
  EXPECT_EQ(std::memcmp(frame.out.data(), reference.out.data(), static_cast<size_t>(8 + field0)),
            0);
  EXPECT_GT(frame.rows.back().field_bytes[1], (limit - 8) / 2);
}

// A limit that cannot hold every row at the top index does not bind: the
// frame is coded as without it.
TEST(FrameLimit, DoesNotBindWhereTheTopIndexRowsPassIt) {
  Picture pic(1920, 256, false);
  pic.FillDetailed(3);
  auto unlimited = MakeEncoder(1920, 256, false, false);
  const Frame reference = Encode(*unlimited, pic.View());
  auto enc = MakeEncoder(1920, 256, false, false);
  enc->frame_limit_bytes = 8 + 16 * enc->top_slice_bytes - 1;
  const Frame frame = Encode(*enc, pic.View());
  ASSERT_EQ(frame.result, reference.result);
  EXPECT_EQ(std::memcmp(frame.out.data(), reference.out.data(), static_cast<size_t>(frame.result)),
            0);
}

}  // namespace
