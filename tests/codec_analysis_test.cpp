// Whole-frame transform, activity and quantisation passes of the encoder,
// held to the row pipeline's own transform and quantiser and to a plain
// activity sum written here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "DNXHDEncoder.h"
#include "bit_depth.h"
#include "cpu.h"
#include "dct.h"
#include "planar_picture.h"

namespace {

// Padded rows: the passes must not read past a line's samples.
struct Picture : qo_test::PlanarPicture {
  Picture(int32_t w, int32_t h, bool ten) : PlanarPicture(w, h, ten, 16) {}
};

struct Geometry {
  int32_t width, height;
  bool interlaced, ten_bit;
};

std::unique_ptr<DNXHDEncoder> MakeEncoder(const Geometry& g) {
  auto enc = std::make_unique<DNXHDEncoder>();
  const LowlatencyConfig config{g.width, g.height, g.interlaced, g.ten_bit, 4, 1250000, 0};
  EXPECT_EQ(enc->Init(&config), 1);
  return enc;
}

size_t SliceValues(const DNXHDEncoder& enc) { return static_cast<size_t>(32) * enc.width; }
size_t FieldValues(const DNXHDEncoder& enc) { return SliceValues(enc) * enc.mb_rows; }

// Activity of a field's stored blocks: |c0 - pred| + sum |ck| with the DC
// chain per component, predictors reset at every slice.
uint32_t ReferenceActivity(const DNXHDEncoder& enc, const int16_t* buffer) {
  uint32_t total = 0;
  for (int32_t s = 0; s < enc.mb_rows; ++s) {
    int32_t pred[3];
    pred[0] = pred[1] = pred[2] = DcPredictorReset(enc.ten_bit);
    const int16_t* slice = buffer + SliceValues(enc) * s;
    for (int32_t m = 0; m < enc.mb_cols; ++m) {
      for (int b = 0; b < 8; ++b) {
        const int16_t* block = slice + 512 * m + 64 * b;
        const int c = b % 4 == 0 || b % 4 == 1 ? 0 : b % 4 - 1;
        total += static_cast<uint32_t>(std::abs(block[0] - pred[c]));
        for (int k = 1; k < 64; ++k) total += static_cast<uint32_t>(std::abs(block[k]));
        pred[c] = block[0];
      }
    }
  }
  return total;
}

bool SameValues(const int16_t* a, const int16_t* b, size_t n) {
  return std::memcmp(a, b, n * sizeof(int16_t)) == 0;
}

// Compares the macroblocks a field's slices hold; a width that is not a
// multiple of 16 leaves a tail of each slice that nothing writes.
bool SameBlocks(const DNXHDEncoder& enc, const int16_t* a, const int16_t* b) {
  for (int32_t s = 0; s < enc.mb_rows; ++s) {
    const size_t at = SliceValues(enc) * s;
    if (!SameValues(a + at, b + at, static_cast<size_t>(512) * enc.mb_cols)) return false;
  }
  return true;
}

bool AllActivityCleared(const DNXHDEncoder& enc) {
  return std::all_of(enc.slice_activity.begin(), enc.slice_activity.end(),
                     [](uint32_t v) { return v == 0; });
}

void PrintTo(const Geometry& g, std::ostream* os) {
  *os << g.width << "x" << g.height << (g.interlaced ? "i" : "p") << (g.ten_bit ? "10" : "8");
}

}  // namespace

TEST(AnalysisFlat, ActivityOfFlatPictures) {
  struct Case {
    bool ten_bit;
    int value;
    uint32_t per_slice;
  };
  // Only the first block of each component differs from the reset predictor
  // (8-bit DC = 8 x value; 10-bit 512 gives DC 4095, not 4096).
  const Case cases[] = {{false, 128, 0}, {false, 255, 3045}, {true, 512, 3}, {true, 1023, 12258}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.ten_bit ? "10-bit " : "8-bit ") << c.value);
    // Full rows only: a short last row's zero lines would add DC steps.
    const Geometry g{1920, 128, false, c.ten_bit};
    auto enc = MakeEncoder(g);
    Picture pic(g.width, g.height, g.ten_bit);
    pic.Fill(c.value);
    const LowlatencyPicture view = pic.View();
    const uint32_t field = c.per_slice * 8;

    uint32_t total = 5;  // added to, not reset
    enc->AnalyzeFrameAsync(&view, &total);
    EXPECT_EQ(total, 5 + field);
    EXPECT_TRUE(AllActivityCleared(*enc));
    enc->AnalyzeFrameAsync(&view, &total);
    EXPECT_EQ(total, 5 + 2 * field);
    EXPECT_EQ(enc->MeasureFieldActivity(0), field);
    // The DC multiplier is 512 at every index: DC levels equal coefficients.
    for (const int32_t q : {0, 13, 63}) {
      EXPECT_EQ(enc->QuantizeFrameAsync(enc->qscale_table[static_cast<size_t>(q)], 0, q), field)
          << "q " << q;
      EXPECT_TRUE(AllActivityCleared(*enc));
    }
  }
}

namespace {
class AnalysisPasses : public ::testing::TestWithParam<Geometry> {};
}  // namespace

// The passes leave exactly what the row pipeline's TransformSlice and
// QuantizeSlice leave, and measure the plain activity sum.
TEST_P(AnalysisPasses, MatchTheRowPipeline) {
  const Geometry g = GetParam();
  const int fields = g.interlaced ? 2 : 1;
  auto enc = MakeEncoder(g);
  auto ref = MakeEncoder(g);
  Picture pic(g.width, g.height, g.ten_bit);
  pic.FillDetailed(21);
  const LowlatencyPicture view = pic.View();
  const size_t n = FieldValues(*enc);
  for (int f = 0; f < fields; ++f) {
    for (int32_t s = 0; s < ref->mb_rows; ++s) ref->TransformSlice(view, f, s);
  }

  // Field 0 only, also on an interlaced encoder.
  if (g.interlaced) std::fill_n(enc->coef[1].get(), n, int16_t{0x5555});
  uint32_t total = 0;
  enc->AnalyzeFrameAsync(&view, &total);
  EXPECT_TRUE(SameBlocks(*enc, enc->coef[0].get(), ref->coef[0].get()));
  if (g.interlaced) {
    EXPECT_TRUE(std::all_of(enc->coef[1].get(), enc->coef[1].get() + n,
                            [](int16_t v) { return v == 0x5555; }));
  }
  EXPECT_EQ(total, ReferenceActivity(*ref, ref->coef[0].get()));
  EXPECT_EQ(enc->MeasureFieldActivity(0), total);

  for (int f = 0; f < fields; ++f) std::fill_n(enc->coef[f].get(), n, int16_t{-7});
  if (g.interlaced) {
    enc->TransformInterlacedFrameAsync(&view);
  } else {
    enc->TransformProgressiveFrameAsync(&view);
  }
  for (int f = 0; f < fields; ++f) {
    EXPECT_TRUE(SameBlocks(*enc, enc->coef[f].get(), ref->coef[f].get())) << "field " << f;
    EXPECT_EQ(enc->MeasureFieldActivity(f), ReferenceActivity(*ref, ref->coef[f].get()));
  }

  for (const int32_t q : {0, 5, 40}) {
    for (int f = 0; f < fields; ++f) {
      SCOPED_TRACE(testing::Message() << "q " << q << " field " << f);
      for (int32_t s = 0; s < ref->mb_rows; ++s) ref->QuantizeSlice(f, s, 0, q);
      uint32_t results[2];
      int i = 0;
      for (const uint32_t qscale : {0u, 12345u}) {  // has no effect
        std::fill_n(enc->levels[f].get(), n, int16_t{99});
        results[i++] = enc->QuantizeFrameAsync(qscale, f, q);
        EXPECT_TRUE(SameBlocks(*enc, enc->levels[f].get(), ref->levels[f].get()));
        EXPECT_TRUE(AllActivityCleared(*enc));
      }
      EXPECT_EQ(results[0], results[1]);
      // Valid pictures never saturate a level, so the 32-bit sum is the plain
      // sum over the stored levels.
      EXPECT_EQ(results[0], ReferenceActivity(*ref, ref->levels[f].get()));
    }
  }
}

// Small pictures with the last-row shapes of the usual formats: 1080p (8
// lines), 1080i (12 per field), 720p (16), and shapes the row pipeline must
// also take.
INSTANTIATE_TEST_SUITE_P(Geometries, AnalysisPasses,
                         ::testing::Values(Geometry{1920, 40, false, false},
                                           Geometry{1920, 88, true, true},
                                           Geometry{1920, 64, true, false},
                                           Geometry{1280, 48, false, false},
                                           Geometry{3840, 40, false, true},
                                           Geometry{1000, 37, false, false},   // last row 5 lines
                                           Geometry{1000, 34, false, false},   // 2 lines
                                           Geometry{1920, 60, true, false}));  // 14 per field

TEST(AnalysisPassesWords, OutOfRangeWordsAsTheRowPipelineReadsThem) {
  const Geometry g{1920, 32, false, true};
  auto enc = MakeEncoder(g);
  auto ref = MakeEncoder(g);
  Picture pic(g.width, g.height, true);
  pic.FillDetailed(5);
  for (int32_t x = 0; x < 300; ++x) {
    pic.Set(0, x, 3, 0xFFFF);
    pic.Set(1, x / 2, 20, 1100);
  }
  const LowlatencyPicture view = pic.View();
  for (int32_t s = 0; s < ref->mb_rows; ++s) ref->TransformSlice(view, 0, s);
  uint32_t total = 0;
  enc->AnalyzeFrameAsync(&view, &total);
  EXPECT_TRUE(SameBlocks(*enc, enc->coef[0].get(), ref->coef[0].get()));
  EXPECT_EQ(total, ReferenceActivity(*ref, ref->coef[0].get()));
}

TEST(AnalysisKernels, SameFiguresWithScalarKernels) {
  const Geometry g{1920, 256, false, true};
  qo::SetCpuFlagsMask(0);
  auto scalar = MakeEncoder(g);
  qo::SetCpuFlagsMask(~0u);
  auto simd = MakeEncoder(g);
  Picture pic(g.width, g.height, g.ten_bit);
  pic.FillDetailed(33);
  const LowlatencyPicture view = pic.View();
  uint32_t a = 0, b = 0;
  scalar->AnalyzeFrameAsync(&view, &a);
  simd->AnalyzeFrameAsync(&view, &b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(scalar->QuantizeFrameAsync(0, 0, 2), simd->QuantizeFrameAsync(0, 0, 2));
  const size_t n = FieldValues(*simd);
  EXPECT_TRUE(SameValues(scalar->coef[0].get(), simd->coef[0].get(), n));
  EXPECT_TRUE(SameValues(scalar->levels[0].get(), simd->levels[0].get(), n));
}

TEST(AnalysisKernels, BlockAndTransformActivity) {
  auto enc = MakeEncoder({1280, 16, false, false});
  // The 16-bit form: four -32768 in one partial sum wrap to 0; the rest add
  // exactly.
  int16_t block[64] = {};
  block[0] = 1000;
  for (const int k : {3, 19, 35, 51}) block[k] = -32768;
  block[7] = -5;
  block[63] = 9;
  uint32_t acc[8] = {};
  enc->BlockActivity(0, block, acc, 1024);
  uint32_t sum = 0;
  for (uint32_t lane : acc) sum += lane;
  EXPECT_EQ(sum, 24u + 5 + 9);
  enc->BlockActivity(0, block, nullptr, 1024);  // nothing to add to

  int16_t samples[64];
  for (int i = 0; i < 64; ++i) samples[i] = static_cast<int16_t>((i * 37) % 256);
  int16_t expected[64], out[64];
  ForwardDct8x8(samples, expected);
  ForwardDct8x8ActivityInvoker(enc.get(), samples, out, nullptr, 0);
  EXPECT_TRUE(SameValues(out, expected, 64));
  uint32_t acc2[8] = {};
  ForwardDct8x8ActivityInvoker(enc.get(), samples, out, acc2, 100);
  EXPECT_TRUE(SameValues(out, expected, 64));
  uint32_t want = static_cast<uint32_t>(std::abs(expected[0] - 100));
  for (int k = 1; k < 64; ++k) want += static_cast<uint32_t>(std::abs(expected[k]));
  sum = 0;
  for (uint32_t lane : acc2) sum += lane;
  EXPECT_EQ(sum, want);
}

// Calls the passes cannot serve do nothing and measure 0.
TEST(AnalysisGuards, UnservableCallsDoNothing) {
  Picture pic(1920, 128, false);
  pic.FillDetailed(41);
  LowlatencyPicture view = pic.View();

  DNXHDEncoder fresh;  // never initialised
  uint32_t total = 17;
  fresh.AnalyzeFrameAsync(&view, &total);
  fresh.TransformProgressiveFrameAsync(&view);
  fresh.TransformInterlacedFrameAsync(&view);
  EXPECT_EQ(total, 17u);
  EXPECT_EQ(fresh.MeasureFieldActivity(0), 0u);
  EXPECT_EQ(fresh.QuantizeFrameAsync(1, 0, 3), 0u);

  auto enc = MakeEncoder({1920, 128, false, false});
  enc->AnalyzeFrameAsync(&view, &total);
  const size_t n = FieldValues(*enc);
  const std::vector<int16_t> coef(enc->coef[0].get(), enc->coef[0].get() + n);
  std::fill_n(enc->levels[0].get(), n, int16_t{77});
  // Field 1 of a progressive encoder has no buffers.
  enc->TransformInterlacedFrameAsync(&view);
  EXPECT_EQ(enc->MeasureFieldActivity(1), 0u);
  EXPECT_EQ(enc->QuantizeFrameAsync(1, 1, 3), 0u);
  enc->QuantizeSliceActivity(1, 0, 1, 3);
  // Indices outside 0..63, slices outside the field.
  EXPECT_EQ(enc->QuantizeFrameAsync(1, 0, -1), 0u);
  EXPECT_EQ(enc->QuantizeFrameAsync(1, 0, 64), 0u);
  enc->QuantizeSliceActivity(0, 8, 1, 3);
  enc->QuantizeSliceActivity(0, -1, 1, 3);
  uint32_t entry = 9;
  enc->TransformSliceActivity(view, 0, 8, &entry);
  EXPECT_EQ(entry, 9u);
  // Pictures EncodeFrame would refuse.
  const uint32_t before = total;
  view.cb = nullptr;
  enc->AnalyzeFrameAsync(&view, &total);
  enc->TransformProgressiveFrameAsync(&view);
  view = pic.View();
  view.format = 1;
  enc->AnalyzeFrameAsync(&view, &total);
  enc->AnalyzeFrameAsync(nullptr, &total);
  enc->AnalyzeFrameAsync(&view, nullptr);
  EXPECT_EQ(total, before);

  EXPECT_TRUE(SameValues(enc->coef[0].get(), coef.data(), n));
  EXPECT_TRUE(std::all_of(enc->levels[0].get(), enc->levels[0].get() + n,
                          [](int16_t v) { return v == 77; }));
  EXPECT_TRUE(AllActivityCleared(*enc));
}
