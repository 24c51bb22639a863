#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "DNXHDEncoder.h"
#include "cpu.h"
#include "test_picture.h"

namespace {

constexpr int16_t kSentinel = 0x5A5A;

// ---------------------------------------------------------------------------
// Plain references: basis, zig-zag order, forward DCT and quantiser.

struct Basis {
  int16_t m[8][8];
  Basis() {
    const double pi = std::acos(-1.0);
    for (int k = 0; k < 8; ++k)
      for (int n = 0; n < 8; ++n) {
        const double c = k == 0 ? 1.0 / std::sqrt(8.0) : 0.5;
        m[k][n] =
            static_cast<int16_t>(std::lround(4096.0 * c * std::cos((2 * n + 1) * k * pi / 16)));
      }
  }
};

int16_t Saturate(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// Vertical pass first, then horizontal; natural order out.
void RefForwardDct(const int16_t* x, int16_t* out) {
  static const Basis basis;
  const auto& m = basis.m;
  int16_t t[8][8];
  for (int k = 0; k < 8; ++k)
    for (int b = 0; b < 8; ++b) {
      int32_t s = 0;
      for (int n = 0; n < 8; ++n) s += m[k][n] * x[8 * n + b];
      t[k][b] = Saturate((s + 256) >> 9);
    }
  for (int k = 0; k < 8; ++k)
    for (int u = 0; u < 8; ++u) {
      int32_t s = 0;
      for (int b = 0; b < 8; ++b) s += t[k][b] * m[u][b];
      out[8 * k + u] = Saturate((s + 16384) >> 15);
    }
}

// Natural index of scan position s: anti-diagonals, odd ones downwards.
std::vector<int> RefZigzag() {
  std::vector<int> scan;
  for (int d = 0; d <= 14; ++d)
    for (int i = 0; i <= d; ++i) {
      const int v = (d % 2) ? i : d - i;
      const int u = d - v;
      if (u < 8 && v < 8) scan.push_back(8 * v + u);
    }
  return scan;
}

// Both kernel levels must give the same coefficients and levels: each test
// below runs once with full dispatch and once forced to the scalar kernels.
class CpuMaskScope {
 public:
  explicit CpuMaskScope(uint32_t mask) { qo::SetCpuFlagsMask(mask); }
  ~CpuMaskScope() { qo::SetCpuFlagsMask(~0u); }
};
constexpr uint32_t kCpuMasks[] = {~0u, 0u};

int16_t RefQuantize(int16_t c, uint16_t w) {
  const int32_t p = static_cast<int32_t>(w) * c;
  return Saturate((p >> 9) + (p < 0 ? 1 : 0));
}

// ---------------------------------------------------------------------------
// A picture whose planes end exactly where their last line ends, so that a
// read below the picture or beyond a line's samples is caught by ASan.

struct Picture {
  int width, height;
  bool words;
  std::vector<uint8_t> planes[3];
  int strides[3];

  Picture(int w, int h, bool ten_bit_words, uint32_t seed, uint16_t max_value)
      : width(w), height(h), words(ten_bit_words) {
    std::mt19937 rng(seed);
    const int z = words ? 2 : 1;
    for (int p = 0; p < 3; ++p) {
      const int samples = p == 0 ? w : w / 2;
      strides[p] = samples * z;
      planes[p].resize(static_cast<size_t>(strides[p]) * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < samples; ++x)
          Set(p, x, y, static_cast<uint16_t>(rng() % (max_value + 1u)));
    }
  }

  void Set(int p, int x, int y, uint16_t v) {
    uint8_t* at = planes[p].data() + static_cast<size_t>(y) * strides[p] + x * (words ? 2 : 1);
    at[0] = static_cast<uint8_t>(v);
    if (words) at[1] = static_cast<uint8_t>(v >> 8);
  }
  uint16_t Get(int p, int x, int y) const {
    const uint8_t* at =
        planes[p].data() + static_cast<size_t>(y) * strides[p] + x * (words ? 2 : 1);
    return words ? static_cast<uint16_t>(at[0] | at[1] << 8) : at[0];
  }

  LowlatencyPicture Record() {
    return qo_test::CodecPicture(planes, strides, width, height, words);
  }
};

// An encoder with the geometry fields and buffers that Init would set up.
std::unique_ptr<DNXHDEncoder> MakeEncoder(int width, int height, bool interlaced, bool ten_bit,
                                          int32_t id) {
  auto enc = std::make_unique<DNXHDEncoder>();
  enc->width = width;
  enc->height = height;
  enc->interlaced = interlaced;
  enc->ten_bit = ten_bit;
  const int rows = (height + 15) / 16;
  enc->mb_rows = interlaced ? rows / 2 : rows;
  enc->mb_cols = width / 16;
  const size_t values = static_cast<size_t>(32) * width * enc->mb_rows;
  for (int f = 0; f < (interlaced ? 2 : 1); ++f) {
    enc->coef[f] = qo::MakeAligned<int16_t>(values);
    enc->levels[f] = qo::MakeAligned<int16_t>(values);
    std::fill_n(enc->coef[f].get(), values, kSentinel);
    std::fill_n(enc->levels[f].get(), values, kSentinel);
  }
  enc->InitCidTables(id);
  return enc;
}

size_t BufferValues(const DNXHDEncoder& enc) {
  return static_cast<size_t>(32) * enc.width * enc.mb_rows;
}

// The coefficients of row `slice` of `field` by the reference, laid out as in
// the coefficient buffer (512 per macroblock).
std::vector<int16_t> RefRowCoefficients(const Picture& pic, const DNXHDEncoder& enc, int field,
                                        int slice) {
  static const std::vector<int> scan = RefZigzag();
  const uint16_t limit = enc.ten_bit ? 1023 : 255;
  const int field_lines = enc.interlaced ? enc.height / 2 : enc.height;
  const int r = field_lines - 16 * slice;
  std::vector<int16_t> out(512 * static_cast<size_t>(enc.mb_cols));
  for (int m = 0; m < enc.mb_cols; ++m)
    for (int b = 0; b < 8; ++b) {
      const int plane = (b & 3) < 2 ? 0 : (b & 3) - 1;
      const int x0 = plane == 0 ? 16 * m + 8 * (b & 1) : 8 * m;
      const int line0 = b < 4 ? 0 : 8;
      int16_t samples[64] = {};
      for (int a = 0; a < 8; ++a) {
        const int l = line0 + a;  // line of the row
        if (l >= r) continue;
        const int fl = 16 * slice + l;  // line of the field
        const int y = enc.interlaced ? 2 * fl + field : fl;
        for (int c = 0; c < 8; ++c)
          samples[8 * a + c] = static_cast<int16_t>(std::min(pic.Get(plane, x0 + c, y), limit));
      }
      int16_t natural[64];
      RefForwardDct(samples, natural);
      for (int s = 0; s < 64; ++s) out[512 * m + 64 * b + s] = natural[scan[s]];
    }
  return out;
}

// ---------------------------------------------------------------------------

TEST(SliceTransform, MatchesReferenceOnEveryGeometry) {
  struct Case {
    const char* name;
    int width, height;
    bool interlaced, ten_bit, words;
    uint16_t max_value;
    std::vector<int> slices;
  };
  const Case cases[] = {
      // Last row of 1080p holds 8 lines: the lower blocks are zero blocks.
      {"1080p", 48, 1080, false, false, false, 255, {0, 30, 67}},
      // Last row of each 540-line field holds 12 lines.
      {"1080i", 48, 1080, true, false, false, 255, {0, 17, 33}},
      {"1080i 10-bit", 32, 1080, true, true, true, 1023, {0, 33}},
      {"720p full last row", 32, 720, false, false, false, 255, {44}},
      {"1080p 10-bit", 32, 1080, false, true, true, 1023, {0, 67}},
      // Fewer than 8 lines in the last row: the upper blocks take what there is.
      {"4-line last row", 32, 20, false, false, false, 255, {0, 1}},
      {"1-line picture", 16, 1, false, true, true, 1023, {0}},
      // (height + 15) / 16 odd, interlaced: a field row of 24 lines takes 16.
      {"odd interlaced", 32, 48, true, false, false, 255, {0}},
      // Width not a multiple of 16: the columns past the last macroblock stay
      // untouched.
      {"width 40", 40, 32, false, false, false, 255, {0, 1}},
      // Words above 1023 are limited to 1023.
      {"10-bit out of range", 32, 32, false, true, true, 65535, {0, 1}},
      // A byte picture for a 10-bit encoder is read as bytes; words for an
      // 8-bit encoder are limited to 255.
      {"bytes into 10-bit", 32, 32, false, true, false, 255, {1}},
      {"words into 8-bit", 32, 32, false, false, true, 1023, {1}},
  };
  for (const uint32_t mask : kCpuMasks) {
    const CpuMaskScope cpu(mask);
    uint32_t seed = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (mask ? "" : ", scalar"));
      Picture pic(c.width, c.height, c.words, seed++, c.max_value);
      auto enc = MakeEncoder(c.width, c.height, c.interlaced, c.ten_bit, c.ten_bit ? 1235 : 1237);
      const LowlatencyPicture record = pic.Record();
      for (int field = 0; field < (c.interlaced ? 2 : 1); ++field) {
        for (const int slice : c.slices) {
          SCOPED_TRACE(testing::Message() << "field " << field << " row " << slice);
          ASSERT_LT(slice, enc->mb_rows);
          std::vector<int16_t> before(enc->coef[field].get(),
                                      enc->coef[field].get() + BufferValues(*enc));
          enc->TransformSlice(record, field, slice);
          const std::vector<int16_t> ref = RefRowCoefficients(pic, *enc, field, slice);
          const size_t start = static_cast<size_t>(32) * c.width * slice;
          const int16_t* coef = enc->coef[field].get();
          for (size_t i = 0; i < BufferValues(*enc); ++i) {
            if (i >= start && i < start + ref.size()) {
              ASSERT_EQ(coef[i], ref[i - start]) << "value " << i - start;
            } else {
              ASSERT_EQ(coef[i], before[i]) << "written outside the row's macroblocks at " << i;
            }
          }
        }
      }
    }
  }
}

TEST(SliceTransform, InterlacedFieldsTakeAlternateLines) {
  // Even picture lines hold 10 and odd ones 200: field 0 must see only the
  // 10s (DC 80) and field 1 only the 200s (DC 1600), in both of its rows.
  Picture pic(16, 64, false, 0, 0);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < (p ? 8 : 16); ++x)
        pic.Set(p, x, y, static_cast<uint16_t>(y % 2 ? 200 : 10));
  auto enc = MakeEncoder(16, 64, true, false, 1242);
  for (int field = 0; field < 2; ++field)
    for (int slice = 0; slice < 2; ++slice) {
      enc->TransformSlice(pic.Record(), field, slice);
      const int16_t* mb = enc->coef[field].get() + 32 * 16 * slice;
      for (int b = 0; b < 8; ++b) {
        EXPECT_EQ(mb[64 * b], field ? 1600 : 80) << "field " << field << " block " << b;
        for (int s = 1; s < 64; ++s) ASSERT_EQ(mb[64 * b + s], 0);
      }
    }
}

TEST(SliceTransform, FlatMacroblockQuantisesToItsDc) {
  Picture pic(32, 16, false, 0, 0);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < (p ? 16 : 32); ++x) pic.Set(p, x, y, 128);
  auto enc = MakeEncoder(32, 16, false, false, 1237);
  enc->TransformSlice(pic.Record(), 0, 0);
  for (const int q : {0, 3, 20, 55, 63}) {
    SCOPED_TRACE(q);
    enc->QuantizeSlice(0, 0, enc->qscale_table[q], q);
    for (int i = 0; i < 2 * 512; ++i) {
      ASSERT_EQ(enc->coef[0][i], i % 64 == 0 ? 1024 : 0);
      ASSERT_EQ(enc->levels[0][i], i % 64 == 0 ? 1024 : 0);
    }
  }
}

TEST(Quantizer, WorkedLevels) {
  // ID 1235: luma weight 32 at scan position 1 (multiplier 512 at index 0,
  // 128 at index 3), weight 33 at position 4 (496 at index 0).
  struct Case {
    int q, pos;
    int16_t coef, level;
  };
  // clang-format off
  const Case cases[] = {
      {0, 1, 5, 5}, {0, 1, -5, -4}, {0, 1, 1, 1}, {0, 1, -1, 0},
      {0, 4, 5, 4}, {0, 4, -5, -4},
      {3, 1, 100, 25}, {3, 1, -100, -24}, {3, 1, -101, -25},
      // DC multiplier 512; saturation at the 16-bit limits (weight 31 at 9).
      {0, 0, 1030, 1030}, {0, 1, 32767, 32767}, {0, 9, 32767, 32767}, {0, 9, -32768, -32768},
  };
  // clang-format on
  auto enc = MakeEncoder(16, 16, false, true, 1235);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "q " << c.q << " pos " << c.pos << " coef " << c.coef);
    int16_t src[64] = {};
    int16_t dst[64];
    std::fill_n(dst, 64, kSentinel);
    src[c.pos] = c.coef;
    enc->QuantizeBlock(0, enc->qscale_table[c.q], c.q, src, dst, nullptr, 0);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(dst[k], k == c.pos ? c.level : 0) << k;
  }
}

TEST(Quantizer, SliceMatchesReferenceWithLumaAndChromaMultipliers) {
  std::mt19937 rng(99);
  for (const uint32_t mask : kCpuMasks) {
    const CpuMaskScope cpu(mask);
    for (const int32_t id : {1235, 1237}) {
      auto enc = MakeEncoder(40, 32, false, id == 1235, id);  // two macroblocks per row
      const size_t values = BufferValues(*enc);
      for (const int q : {0, 1, 7, 30, 55, 56, 63}) {
        SCOPED_TRACE(testing::Message() << id << " q " << q << (mask ? "" : ", scalar"));
        int16_t* coef = enc->coef[0].get();
        for (size_t i = 0; i < values; ++i)
          coef[i] = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
        std::fill_n(enc->levels[0].get(), values, kSentinel);
        enc->QuantizeSlice(0, 1, enc->qscale_table[q], q);
        const size_t start = 32 * 40;
        for (size_t i = 0; i < values; ++i) {
          const int16_t got = enc->levels[0][i];
          if (i < start || i >= start + 512 * 2) {
            ASSERT_EQ(got, kSentinel) << "written outside the row's macroblocks at " << i;
            continue;
          }
          const size_t k = (i - start) % 64;
          const int block = static_cast<int>((i - start) / 64) % 8;
          const bool luma = (block & 3) < 2;
          const uint16_t w = enc->GetQuantMatrix(q, luma)[k];
          ASSERT_EQ(got, RefQuantize(coef[i], w)) << "block " << block << " position " << k;
          if (q >= 56 && k != 0) {
            ASSERT_EQ(got, 0);
          }
        }
      }
    }
  }
}

TEST(Quantizer, AccumulatesLevelMagnitudes) {
  auto enc = MakeEncoder(16, 16, false, false, 1237);
  const uint16_t* mult = enc->GetQuantMatrix(0, true);
  ASSERT_NE(mult[5], 0);
  int16_t src[64] = {};
  src[0] = 1030;
  src[5] = static_cast<int16_t>((3 * 512 + mult[5] - 1) / mult[5]);  // level +3
  int16_t dst[64];
  uint32_t acc[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  enc->QuantizeBlock(0, 1, 0, src, dst, acc, 1024);
  ASSERT_EQ(dst[5], 3);
  const uint32_t expected[8] = {16, 23, 30, 40, 50, 60, 70, 80};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(acc[i], expected[i]) << "lane " << i;
}

}  // namespace
