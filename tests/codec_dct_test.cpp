// The 8x8 transforms against their worked values and against a slow
// double-precision DCT-II, at every CPU level this machine has.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DNXHDDecoder.h"
#include "DNXHDEncoder.h"
#include "cpu.h"
#include "dct.h"

namespace {

using Block = std::array<int16_t, 64>;

// Orthonormal DCT-II basis in double precision: C[k][n].
struct ExactBasis {
  double c[8][8];
  ExactBasis() {
    for (int k = 0; k < 8; ++k) {
      for (int n = 0; n < 8; ++n) {
        c[k][n] = (k == 0 ? 1.0 / std::sqrt(8.0) : 0.5) *
                  std::cos((2 * n + 1) * k * std::numbers::pi / 16.0);
      }
    }
  }
};
const ExactBasis kExact;

// The fixed-point basis straight from its formula: M[k][n] is the nearest
// integer to 4096 C[k][n], and T its transpose.
struct FormulaBasis {
  int16_t m[64];
  int16_t mt[64];
  FormulaBasis() {
    for (int i = 0; i < 64; ++i) {
      m[i] = static_cast<int16_t>(std::lround(4096 * kExact.c[i / 8][i % 8]));
      mt[8 * (i % 8) + i / 8] = m[i];
    }
  }
};

std::array<double, 64> ExactForward(const Block& x) {
  std::array<double, 64> out{};
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      double s = 0;
      for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 8; ++b) s += kExact.c[v][a] * kExact.c[u][b] * x[8 * a + b];
      }
      out[8 * v + u] = s;
    }
  }
  return out;
}

std::array<double, 64> ExactInverse(const Block& coef) {
  std::array<double, 64> out{};
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b < 8; ++b) {
      double s = 0;
      for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) s += kExact.c[v][a] * kExact.c[u][b] * coef[8 * v + u];
      }
      out[8 * a + b] = s;
    }
  }
  return out;
}

Block Flat(int16_t v) {
  Block b;
  b.fill(v);
  return b;
}

Block Transposed(const Block& b) {
  Block t;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) t[8 * j + i] = b[8 * i + j];
  }
  return t;
}

struct Level {
  const char* name;
  uint32_t flags;
};

void PrintTo(const Level& level, std::ostream* os) { *os << level.name; }

std::vector<Level> SupportedLevels() {
  std::vector<Level> levels{{"scalar", 0}};
  if (qo::DetectedCpuFlags() & qo::kCpuAvx2) levels.push_back({"avx2", qo::kCpuAvx2});
  return levels;
}

// Tests run through the kernels of one CPU level, over the process basis.
class DctLevelTest : public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override { k_ = SelectKernels(GetParam().flags).dct; }
  Block Forward(const Block& in) const {
    Block out;
    k_.forward(in.data(), out.data(), g_dct_matrix, g_dct_matrix_t);
    return out;
  }
  std::array<uint8_t, 64> Inverse8(const Block& coef) const {
    std::array<uint8_t, 64> out;
    k_.inverse8(coef.data(), out.data(), g_dct_matrix, g_dct_matrix_t);
    return out;
  }
  std::array<uint16_t, 64> Inverse10(const Block& coef) const {
    std::array<uint16_t, 64> out;
    k_.inverse10(coef.data(), out.data(), g_dct_matrix, g_dct_matrix_t);
    return out;
  }
  // The 8-bit inverse for max 255, the 10-bit one otherwise, as ints.
  std::array<int, 64> Reconstruct(const Block& coef, int max) const {
    std::array<int, 64> out;
    if (max == 255) {
      std::ranges::copy(Inverse8(coef), out.begin());
    } else {
      std::ranges::copy(Inverse10(coef), out.begin());
    }
    return out;
  }
  DctKernels k_;
};

// Runs first in its own process (each test is a separate process under
// ctest): concurrent first constructions must see the complete basis.
TEST(DctBasisTest, ConcurrentFirstFillsAgree) {
  std::vector<std::thread> threads;
  std::vector<std::array<int16_t, 128>> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] {
      DNXHDEncoder::InitStaticDctMatrix();
      std::copy_n(g_dct_matrix, 64, seen[i].begin());
      std::copy_n(g_dct_matrix_t, 64, seen[i].begin() + 64);
    });
  }
  for (auto& t : threads) t.join();
  const FormulaBasis formula;
  for (const auto& s : seen) {
    EXPECT_TRUE(std::equal(formula.m, formula.m + 64, s.begin()));
    EXPECT_TRUE(std::equal(formula.mt, formula.mt + 64, s.begin() + 64));
  }
  EXPECT_TRUE(g_dct_matrix_ready);
}

// The written-out basis is the formula's, and its transpose is stored beside
// it, 32-byte aligned as the kernels' callers promise.
TEST(DctBasisTest, MatrixValuesAndTranspose) {
  const int16_t* m = g_dct_matrix;
  const int16_t* mt = g_dct_matrix_t;
  const FormulaBasis formula;
  EXPECT_TRUE(std::equal(formula.m, formula.m + 64, m));
  EXPECT_TRUE(std::equal(formula.mt, formula.mt + 64, mt));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 32, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mt) % 32, 0u);
  for (int n = 0; n < 8; ++n) {
    EXPECT_EQ(m[n], 1448);
    EXPECT_EQ(m[32 + n], n == 0 || n == 3 || n == 4 || n == 7 ? 1448 : -1448) << n;
  }
  const int16_t row1[8] = {2009, 1703, 1138, 400, -400, -1138, -1703, -2009};
  const int16_t row2[8] = {1892, 784, -784, -1892, -1892, -784, 784, 1892};
  EXPECT_TRUE(std::equal(row1, row1 + 8, m + 8));
  EXPECT_TRUE(std::equal(row2, row2 + 8, m + 16));
  std::vector<int> magnitudes;
  for (int i = 0; i < 64; ++i) {
    magnitudes.push_back(std::abs(m[i]));
    // Nearest integer of the scaled orthonormal basis.
    EXPECT_LE(std::abs(m[i] - 4096 * kExact.c[i / 8][i % 8]), 0.5) << i;
    EXPECT_EQ(mt[8 * (i % 8) + i / 8], m[i]) << i;
  }
  std::sort(magnitudes.begin(), magnitudes.end());
  magnitudes.erase(std::unique(magnitudes.begin(), magnitudes.end()), magnitudes.end());
  EXPECT_EQ(magnitudes, (std::vector<int>{400, 784, 1138, 1448, 1703, 1892, 2009}));

  // The encoder's process-wide basis equals a decoder's copy, and stays so.
  DNXHDEncoder::InitStaticDctMatrix();
  DNXHDEncoder::InitStaticDctMatrix();
  EXPECT_TRUE(std::equal(formula.m, formula.m + 64, g_dct_matrix));
  EXPECT_TRUE(std::equal(formula.mt, formula.mt + 64, g_dct_matrix_t));
  const auto dec = std::make_unique<DNXHDDecoder>();
  EXPECT_TRUE(std::equal(formula.m, formula.m + 64, dec->dct_matrix));
  EXPECT_TRUE(std::equal(formula.mt, formula.mt + 64, dec->dct_matrix_t));
}

TEST(DctBasisTest, ZigzagWalksTheAntiDiagonals) {
  std::vector<uint8_t> expected;
  for (int d = 0; d <= 14; ++d) {
    for (int i = 0; i <= d; ++i) {
      const int v = d % 2 ? i : d - i;  // odd d: down (v increasing)
      const int u = d - v;
      if (u < 8 && v < 8) expected.push_back(static_cast<uint8_t>(8 * v + u));
    }
  }
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), zigzag_scan));
  const uint8_t head[12] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25};
  const uint8_t tail[6] = {61, 54, 47, 55, 62, 63};
  EXPECT_TRUE(std::equal(head, head + 12, zigzag_scan));
  EXPECT_TRUE(std::equal(tail, tail + 6, zigzag_scan + 58));
}

TEST_P(DctLevelTest, FlatBlocksGiveOnlyDc) {
  const std::pair<int16_t, int16_t> cases[] = {{0, 0},         {1, 8},          {128, 1024},
                                               {255, 2039},    {512, 4095},     {1023, 8182},
                                               {32767, 11584}, {-32768, -11584}};
  for (const auto& [sample, dc] : cases) {
    const Block out = Forward(Flat(sample));
    EXPECT_EQ(out[0], dc) << sample;
    EXPECT_TRUE(std::all_of(out.begin() + 1, out.end(), [](int16_t c) { return c == 0; }))
        << sample;
  }
}

TEST_P(DctLevelTest, FlatBlocksRoundTripExactly) {
  for (int v = 0; v <= 1023; ++v) {
    const Block coef = Forward(Flat(static_cast<int16_t>(v)));
    const auto r10 = Inverse10(coef);
    ASSERT_TRUE(std::all_of(r10.begin(), r10.end(), [v](uint16_t s) { return s == v; })) << v;
    if (v <= 255) {
      const auto r8 = Inverse8(coef);
      ASSERT_TRUE(std::all_of(r8.begin(), r8.end(), [v](uint8_t s) { return s == v; })) << v;
    }
  }
}

TEST_P(DctLevelTest, DcOnlyInverses) {
  struct Case {
    int16_t dc;
    bool ten_bit;
    int sample;
  };
  const Case cases[] = {{1024, false, 128}, {2040, false, 255}, {4095, false, 255},
                        {-100, false, 0},   {4096, true, 512},  {8184, true, 1023},
                        {9000, true, 1023}, {-100, true, 0}};
  for (const auto& c : cases) {
    Block coef{};
    coef[0] = c.dc;
    if (c.ten_bit) {
      const auto r = Inverse10(coef);
      EXPECT_TRUE(std::all_of(r.begin(), r.end(), [&](uint16_t s) { return s == c.sample; }))
          << c.dc;
    } else {
      const auto r = Inverse8(coef);
      EXPECT_TRUE(std::all_of(r.begin(), r.end(), [&](uint8_t s) { return s == c.sample; }))
          << c.dc;
    }
  }
}

// Line 0 at 100 gives column u = 0; its transpose gives row v = 0, with 79 in
// place of 78 because the vertical pass rounds first. Both return exactly.
TEST_P(DctLevelTest, PassOrderShowsInTheFirstLineAndColumn) {
  Block line{};
  std::fill_n(line.begin(), 8, int16_t{100});
  const Block column = Transposed(line);
  const int16_t down[8] = {100, 139, 131, 118, 100, 78, 54, 28};
  const int16_t across[8] = {100, 139, 131, 118, 100, 79, 54, 28};
  Block want_line{}, want_column{};
  for (int i = 0; i < 8; ++i) {
    want_line[8 * i] = down[i];
    want_column[i] = across[i];
  }
  EXPECT_EQ(Forward(line), want_line);
  EXPECT_EQ(Forward(column), want_column);
  for (const Block* b : std::array<const Block*, 2>{&line, &column}) {
    const auto r = Inverse8(Forward(*b));
    EXPECT_TRUE(std::equal(r.begin(), r.end(), b->begin()));
  }
}

// Worst-case forward error against the exact orthonormal DCT, from summing
// the basis rounding errors over a block of the full sample range plus the
// two roundings: 1.12 for 8-bit samples, 2.43 for 10-bit ones.
TEST_P(DctLevelTest, ForwardWithinBoundOfExactDct) {
  std::mt19937 rng(20240611);
  for (const auto& [max, bound] : {std::pair{255, 1.12}, std::pair{1023, 2.43}}) {
    double worst = 0;
    for (int it = 0; it < 3000; ++it) {
      Block x;
      for (auto& s : x) {
        // Alternate uniform noise with blocks of extremes (0 or max).
        s = static_cast<int16_t>(it % 2 ? rng() % (max + 1) : (rng() & 1) * max);
      }
      const Block got = Forward(x);
      const auto want = ExactForward(x);
      for (int i = 0; i < 64; ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    }
    EXPECT_LE(worst, bound) << "samples 0.." << max;
  }
}

// The inverse of realistic coefficients (the rounded exact DCT of valid
// blocks) against the exact inverse of the same coefficients, clamped. The
// observed worst cases are 0.68 (8-bit) and 0.98 (10-bit).
TEST_P(DctLevelTest, InverseWithinBoundOfExactDct) {
  std::mt19937 rng(7);
  for (const int max : {255, 1023}) {
    double worst = 0;
    for (int it = 0; it < 3000; ++it) {
      Block x;
      for (auto& s : x) s = static_cast<int16_t>(rng() % (max + 1));
      const auto exact = ExactForward(x);
      Block coef;
      for (int i = 0; i < 64; ++i) coef[i] = static_cast<int16_t>(std::lround(exact[i]));
      const auto want = ExactInverse(coef);
      const auto got = Reconstruct(coef, max);
      for (int i = 0; i < 64; ++i) {
        worst = std::max(worst, std::abs(got[i] - std::clamp(want[i], 0.0, double(max))));
      }
    }
    EXPECT_LE(worst, 1.0) << "samples 0.." << max;
  }
}

// Each of the 64 basis functions alone: the inverse draws it (on a mid-grey
// DC so that nothing clamps), and the forward transform of that picture gives
// back the impulse.
TEST_P(DctLevelTest, BasisImpulses) {
  int worst = 0;
  for (int pos = 1; pos < 64; ++pos) {
    for (const int16_t amplitude : {int16_t{-1600}, int16_t{1600}}) {
      Block coef{};
      coef[0] = 4096;  // 512
      coef[pos] = amplitude;
      const auto want = ExactInverse(coef);
      const auto drawn = Inverse10(coef);
      Block samples;
      for (int i = 0; i < 64; ++i) {
        EXPECT_LE(std::abs(drawn[i] - want[i]), 1.0) << "pos " << pos << " sample " << i;
        samples[i] = static_cast<int16_t>(drawn[i]);
      }
      const Block back = Forward(samples);
      for (int i = 0; i < 64; ++i) worst = std::max(worst, std::abs(back[i] - coef[i]));
    }
  }
  // Each drawn sample is within 1 of the exact picture and the forward
  // transform adds at most 2.43; as the sample errors do not line up with a
  // basis function, the impulse comes back within 4 (observed: 3).
  EXPECT_LE(worst, 4);
}

TEST_P(DctLevelTest, RandomBlocksRoundTripClosely) {
  std::mt19937 rng(99);
  for (const int max : {255, 1023}) {
    int worst = 0;
    long long total = 0;
    for (int it = 0; it < 3000; ++it) {
      Block x;
      for (auto& s : x) s = static_cast<int16_t>(rng() % (max + 1));
      const auto got = Reconstruct(Forward(x), max);
      for (int i = 0; i < 64; ++i) {
        worst = std::max(worst, std::abs(got[i] - x[i]));
        total += got[i] - x[i];
      }
    }
    EXPECT_LE(worst, 2) << max;
    // Rounding, not truncation: the mean error stays small. It is not 0: the
    // DC gain of the basis, 64 * 1448^2 / 2^24 = 0.99975 of the exact one,
    // loses about 0.18 at mid-range 10-bit samples.
    EXPECT_LT(std::abs(double(total) / (3000 * 64)), 0.25) << max;
  }
}

// Transposing the samples transposes the coefficients, up to the rounding of
// the first pass (the pass order is part of the arithmetic).
TEST_P(DctLevelTest, TransposeCommutesUpToRounding) {
  std::mt19937 rng(3);
  int differing = 0;
  for (int it = 0; it < 2000; ++it) {
    Block x;
    for (auto& s : x) s = static_cast<int16_t>(rng() % 1024);
    const Block a = Forward(Transposed(x));
    const Block b = Transposed(Forward(x));
    for (int i = 0; i < 64; ++i) {
      ASSERT_LE(std::abs(a[i] - b[i]), 2) << i;
      differing += a[i] != b[i];
    }
  }
  EXPECT_GT(differing, 0);
}

// The free transforms run the process's kernels over the encoder's basis.
TEST_P(DctLevelTest, FreeTransformsMatchTheKernels) {
  std::mt19937 rng(11);
  for (int it = 0; it < 200; ++it) {
    Block x;
    for (auto& s : x) s = static_cast<int16_t>(rng());
    Block f;
    ForwardDct8x8(x.data(), f.data());
    EXPECT_EQ(f, Forward(x));
    std::array<uint16_t, 64> r;
    InverseDct8x8(x.data(), r.data());
    EXPECT_EQ(r, Inverse10(x));
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, DctLevelTest, ::testing::ValuesIn(SupportedLevels()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
