// Kernel checker: at every CPU level this machine supports, each kernel that
// the level's selection changes is run against the last verified one (the
// plain reference below for the scalar level, the scalar twin for AVX2) on
// identical copies of the same inputs. Outputs must match bit for bit, the
// guard elements around every output must stay untouched, and no input may
// change.
//
// The seed is printed and taken from QO_CHECK_SEED when set; it is applied
// again before each family (each test). QO_CHECK_CPU_MASK (a number) limits
// the levels, e.g. QO_CHECK_CPU_MASK=0 checks the scalar level alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "DNXHDDecoder.h"
#include "DNXHDEncoder.h"
#include "activity.h"
#include "cid_profiles.h"
#include "cpu.h"
#include "dct.h"
#include "dsp.h"
#include "level_mask.h"
#include "quant.h"

namespace {

using Block = std::array<int16_t, 64>;

// ---------------------------------------------------------------------------
// Seed, levels and the CPU mask

uint32_t CheckSeed() {
  static const uint32_t seed = [] {
    if (const char* s = std::getenv("QO_CHECK_SEED")) {
      return static_cast<uint32_t>(std::strtoul(s, nullptr, 0));
    }
    return static_cast<uint32_t>(std::random_device{}());
  }();
  return seed;
}

class SeedPrinter : public ::testing::Environment {
 public:
  void SetUp() override {
    std::printf("kernel check seed: %u (QO_CHECK_SEED=%u repeats this run)\n", CheckSeed(),
                CheckSeed());
  }
};
[[maybe_unused]] ::testing::Environment* const kSeedPrinter =
    ::testing::AddGlobalTestEnvironment(new SeedPrinter);

struct Level {
  const char* name;
  uint32_t flags;
};

void PrintTo(const Level& level, std::ostream* os) { *os << level.name; }

std::vector<Level> CheckedLevels() {
  uint32_t limit = ~0u;
  if (const char* s = std::getenv("QO_CHECK_CPU_MASK")) {
    limit = static_cast<uint32_t>(std::strtoul(s, nullptr, 0));
  }
  std::vector<Level> levels{{"scalar", 0}};
  if (qo::DetectedCpuFlags() & limit & qo::kCpuAvx2) levels.push_back({"avx2", qo::kCpuAvx2});
  return levels;
}

// Runs a level the way a codec sees it: through the process mask.
class ScopedCpuMask {
 public:
  explicit ScopedCpuMask(uint32_t mask) { qo::SetCpuFlagsMask(mask); }
  ~ScopedCpuMask() { qo::SetCpuFlagsMask(~0u); }
  ScopedCpuMask(const ScopedCpuMask&) = delete;
  ScopedCpuMask& operator=(const ScopedCpuMask&) = delete;
};

// ---------------------------------------------------------------------------
// Plain references, straight from the arithmetic's definition

int32_t Sat16(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// t[k][b] = sat((sum_n M[k][n] x[n][b] + 256) >> 9)
// X[k][u] = sat((sum_b t[k][b] M[u][b] + 16384) >> 15)
void RefForward(const int16_t* x, int16_t* out, const int16_t* m, const int16_t*) {
  int32_t t[8][8];
  for (int k = 0; k < 8; ++k) {
    for (int b = 0; b < 8; ++b) {
      int64_t s = 0;
      for (int n = 0; n < 8; ++n) s += m[8 * k + n] * x[8 * n + b];
      t[k][b] = Sat16((s + 256) >> 9);
    }
  }
  for (int k = 0; k < 8; ++k) {
    for (int u = 0; u < 8; ++u) {
      int64_t s = 0;
      for (int b = 0; b < 8; ++b) s += t[k][b] * m[8 * u + b];
      out[8 * k + u] = static_cast<int16_t>(Sat16((s + 16384) >> 15));
    }
  }
}

// t[a][u] = sat((sum_v M[v][a] X[v][u] + 256) >> 9)
// r[a][b] = clamp(sat((sum_u t[a][u] M[u][b] + 16384) >> 15), 0, max)
template <class Sample, int kMax>
void RefInverse(const int16_t* coef, Sample* out, const int16_t* m, const int16_t*) {
  int32_t t[8][8];
  for (int a = 0; a < 8; ++a) {
    for (int u = 0; u < 8; ++u) {
      int64_t s = 0;
      for (int v = 0; v < 8; ++v) s += m[8 * v + a] * coef[8 * v + u];
      t[a][u] = Sat16((s + 256) >> 9);
    }
  }
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b < 8; ++b) {
      int64_t s = 0;
      for (int u = 0; u < 8; ++u) s += t[a][u] * m[8 * u + b];
      out[8 * a + b] = static_cast<Sample>(std::clamp(Sat16((s + 16384) >> 15), 0, kMax));
    }
  }
}

void RefQuantize(const int16_t* src, int16_t* dst, const uint16_t* mult, uint32_t* acc,
                 int32_t dc_pred) {
  for (int k = 0; k < 64; ++k) {
    const int64_t p = int64_t{mult[k]} * src[k];
    const int64_t level = (p >> 9) + (p < 0);
    dst[k] = static_cast<int16_t>(Sat16(level));
    if (acc) {
      // 32-bit arithmetic: the difference wraps, then its magnitude.
      const int32_t term = static_cast<int32_t>(k == 0 ? level - dc_pred : level);
      const int lane = (k % 4) + 4 * ((k % 16) / 8);
      acc[lane] = static_cast<uint32_t>(acc[lane] + std::llabs(int64_t{term}));
    }
  }
}

void RefBlockActivity(const int16_t* c, uint32_t* acc, int16_t dc_pred) {
  if (!acc) return;
  const auto a = [](int16_t v) { return static_cast<uint32_t>(v < 0 ? -int32_t{v} : v); };
  uint32_t s[16];
  for (int j = 0; j < 16; ++j) {
    const int16_t first = j == 0 ? static_cast<int16_t>(c[0] - dc_pred) : c[j];
    s[j] = (a(first) + a(c[j + 16]) + a(c[j + 32]) + a(c[j + 48])) & 0xFFFF;
  }
  for (int i = 0; i < 4; ++i) {
    acc[i] += s[i] + s[i + 4];
    acc[4 + i] += s[8 + i] + s[12 + i];
  }
}

void RefForwardActivity(const int16_t* in, int16_t* out, uint32_t* acc, int16_t dc_pred,
                        const int16_t* m, const int16_t* mt) {
  RefForward(in, out, m, mt);
  RefBlockActivity(out, acc, dc_pred);
}

// ---------------------------------------------------------------------------
// Guarded buffers and identical copies

// kGuard elements of a fill pattern on both sides of the N elements. The two
// calls of a comparison use different patterns, so an element that either
// call leaves unwritten shows up as a mismatch.
template <class T, size_t N>
class Guarded {
 public:
  explicit Guarded(uint32_t pattern) : fill_(static_cast<T>(pattern)) { buf_.fill(fill_); }
  explicit Guarded(const std::array<T, N>& init, uint32_t pattern) : Guarded(pattern) {
    std::copy(init.begin(), init.end(), data());
  }
  T* data() { return buf_.data() + kGuard; }
  const T* data() const { return buf_.data() + kGuard; }
  bool GuardsIntact() const {
    const auto ok = [this](T v) { return v == fill_; };
    return std::all_of(buf_.begin(), buf_.begin() + kGuard, ok) &&
           std::all_of(buf_.end() - kGuard, buf_.end(), ok);
  }
  bool SameAs(const Guarded& o) const { return std::equal(data(), data() + N, o.data()); }
  int FirstDifference(const Guarded& o) const {
    return static_cast<int>(std::mismatch(data(), data() + N, o.data()).first - data());
  }

 private:
  static constexpr size_t kGuard = 32;
  T fill_;
  std::array<T, kGuard + N + kGuard> buf_;
};

template <class T, size_t N>
::testing::AssertionResult SameOutputs(const char* what, const Guarded<T, N>& ref,
                                       const Guarded<T, N>& got) {
  if (!ref.GuardsIntact())
    return ::testing::AssertionFailure() << what << ": reference wrote outside";
  if (!got.GuardsIntact()) return ::testing::AssertionFailure() << what << ": wrote outside";
  if (!ref.SameAs(got)) {
    const int i = ref.FirstDifference(got);
    return ::testing::AssertionFailure() << what << " differs at " << i << ": " << +ref.data()[i]
                                         << " expected, " << +got.data()[i] << " got";
  }
  return ::testing::AssertionSuccess();
}

// A basis pair of its own for each call, 32-byte aligned like a decoder's.
struct Matrices {
  alignas(32) int16_t m[64];
  alignas(32) int16_t mt[64];
  Matrices() {
    std::copy_n(g_dct_matrix, 64, m);
    std::copy_n(g_dct_matrix_t, 64, mt);
  }
  bool operator==(const Matrices& o) const {
    return std::equal(m, m + 64, o.m) && std::equal(mt, mt + 64, o.mt);
  }
};

// One labelled input block.
struct Input {
  std::string label;
  Block block;
};

// ---------------------------------------------------------------------------
// Inputs

class KernelCheck : public ::testing::Test {
 protected:
  void SetUp() override { rng_.seed(CheckSeed()); }

  int16_t Uniform(int lo, int hi) {
    return static_cast<int16_t>(std::uniform_int_distribution<int>(lo, hi)(rng_));
  }
  Block RandomBlock(int lo, int hi) {
    Block b;
    for (auto& v : b) v = Uniform(lo, hi);
    return b;
  }
  static Block Flat(int16_t v) {
    Block b;
    b.fill(v);
    return b;
  }

  // Sample blocks and coefficient blocks of every kind the kernels meet, and
  // the ones that drive them into saturation.
  std::vector<Input> Blocks() {
    std::vector<Input> in;
    const Matrices basis;
    for (int i = 0; i < 400; ++i) in.push_back({"random int16", RandomBlock(-32768, 32767)});
    for (const int max : {255, 1023}) {
      const std::string bits = max == 255 ? "8-bit" : "10-bit";
      for (int i = 0; i < 200; ++i) {
        const Block px = RandomBlock(0, max);
        in.push_back({"random " + bits + " samples", px});
        Block coef;
        RefForward(px.data(), coef.data(), basis.m, basis.mt);
        in.push_back({"coefficients of " + bits + " samples", coef});
        // Blocks that end early in scan order, as quantised blocks do.
        const int keep = Uniform(1, 63);
        for (int s = keep; s < 64; ++s) coef[zigzag_scan[s]] = 0;
        in.push_back({"truncated coefficients of " + bits + " samples", coef});
      }
    }
    for (const int16_t v : {int16_t{-32768}, int16_t{32767}, int16_t{0}, int16_t{1}, int16_t{-1},
                            int16_t{255}, int16_t{1023}}) {
      in.push_back({"flat " + std::to_string(v), Flat(v)});
    }
    for (const int16_t dc : {-32768, -100, 1024, 2040, 4095, 4096, 8184, 9000, 32767}) {
      Block b{};
      b[0] = dc;
      in.push_back({"DC only " + std::to_string(dc), b});
    }
    for (const auto& [hi, lo] :
         {std::pair<int16_t, int16_t>{32767, -32768}, {1023, 0}, {255, 0}, {100, -100}}) {
      Block checker, rows, cols;
      for (int i = 0; i < 64; ++i) {
        checker[i] = ((i / 8 + i % 8) % 2) ? lo : hi;
        rows[i] = (i / 8) % 2 ? lo : hi;
        cols[i] = (i % 8) % 2 ? lo : hi;
      }
      in.push_back({"alternating checkerboard", checker});
      in.push_back({"alternating lines", rows});
      in.push_back({"alternating columns", cols});
    }
    for (int pos = 0; pos < 64; ++pos) {
      for (const int16_t amp : {int16_t{32767}, int16_t{-32768}, int16_t{1023}, int16_t{-1024}}) {
        Block b{};
        b[pos] = amp;
        in.push_back({"impulse at " + std::to_string(pos) + " of " + std::to_string(amp), b});
      }
      // Full-scale signs of basis function pos: saturates the first pass of
      // either direction (the second cannot saturate, see dct_constants.h)
      // and the clamps of the inverses.
      Block s;
      for (int i = 0; i < 64; ++i) {
        const int sign = basis.m[8 * (pos / 8) + i / 8] * basis.m[8 * (pos % 8) + i % 8];
        s[i] = sign < 0 ? int16_t{-32768} : int16_t{32767};
      }
      in.push_back({"full-scale basis signs " + std::to_string(pos), s});
    }
    for (int i = 0; i < 100; ++i) {
      Block b;
      for (auto& v : b) v = (rng_() & 1) ? int16_t{32767} : int16_t{-32768};
      in.push_back({"random extremes", b});
    }
    return in;
  }

  // Multiplier tables 16384 / (weight * scale), 512 at DC: every table of the
  // five compression IDs in use (luma and chroma at each of the 64 scales,
  // all AC multipliers 0 from scale 576 on), tables over random weights
  // 31..134, and tables outside the real ones, on which the kernels are exact
  // as well. `full` tables meet every input, the others a rotating share.
  struct Table {
    std::string label;
    std::array<uint16_t, 64> mult;
    bool full;
  };
  std::vector<Table> MultiplierTables() {
    std::vector<Table> tables;
    std::array<uint32_t, 64> scale{};
    for (int i = 0; i < 64; ++i) scale[i] = i < 16 ? i + 1 : 2 * scale[i - 8];
    const auto build = [&](const auto& weight, uint32_t s) {
      std::array<uint16_t, 64> t;
      t[0] = 512;
      for (int k = 1; k < 64; ++k) t[k] = static_cast<uint16_t>(16384 / (weight(k) * s));
      return t;
    };
    for (const int id : {1235, 1237, 1241, 1242, 1273}) {
      const CidProfile* p = FindCidProfile(id);
      if (!p) {
        ADD_FAILURE() << "no profile " << id;
        continue;
      }
      for (int q = 0; q < 64; ++q) {
        const std::string at = std::to_string(id) + " scale " + std::to_string(scale[q]);
        tables.push_back(
            {at + " luma", build([p](int k) { return int{p->luma_weights[k]}; }, scale[q]), false});
        tables.push_back({at + " chroma",
                          build([p](int k) { return int{p->chroma_weights[k]}; }, scale[q]),
                          false});
      }
    }
    for (int i = 0; i < 8; ++i) {
      const uint32_t s = scale[Uniform(0, 55)];
      // Positions 1 and 2 take weights 31 and 32 (multipliers 528 and 512).
      tables.push_back({"random weights, scale " + std::to_string(s),
                        build([this](int k) { return k < 3 ? 30 + k : Uniform(31, 134); }, s),
                        true});
    }
    std::array<uint16_t, 64> t;
    t.fill(0);
    t[0] = 512;
    tables.push_back({"DC only", t, true});
    t.fill(528);
    tables.push_back({"all 528", t, true});
    t.fill(65535);
    tables.push_back({"all 65535", t, true});
    for (auto& v : t) v = static_cast<uint16_t>(rng_());
    tables.push_back({"random 16-bit", t, true});
    return tables;
  }

  std::array<uint32_t, 8> RandomLanes() {
    std::array<uint32_t, 8> lanes;
    for (auto& v : lanes) v = static_cast<uint32_t>(rng_());
    return lanes;
  }

  std::mt19937 rng_;
};

// ---------------------------------------------------------------------------
// One call of a kernel and of its reference on identical copies

template <class Out, size_t N, class Fn>
::testing::AssertionResult CompareTransform(Fn ref, Fn fn, const Block& in) {
  Block in_ref = in, in_new = in;
  Matrices mat_ref, mat_new;
  const Matrices basis;
  Guarded<Out, N> out_ref(0xA5A5A5A5u), out_new(0x5A5A5A5Au);
  ref(in_ref.data(), out_ref.data(), mat_ref.m, mat_ref.mt);
  fn(in_new.data(), out_new.data(), mat_new.m, mat_new.mt);
  if (in_ref != in || in_new != in) return ::testing::AssertionFailure() << "input changed";
  if (!(mat_ref == basis) || !(mat_new == basis)) {
    return ::testing::AssertionFailure() << "matrix changed";
  }
  return SameOutputs("output", out_ref, out_new);
}

::testing::AssertionResult CompareQuantize(QuantizeBlockFn ref, QuantizeBlockFn fn,
                                           const Block& src, const std::array<uint16_t, 64>& mult,
                                           const std::array<uint32_t, 8>* lanes, int32_t dc_pred) {
  Block src_ref = src, src_new = src;
  std::array<uint16_t, 64> mult_ref = mult, mult_new = mult;
  Guarded<int16_t, 64> dst_ref(0xA5A5u), dst_new(0x5A5Au);
  Guarded<uint32_t, 8> acc_ref(lanes ? *lanes : std::array<uint32_t, 8>{}, 0xA5A5A5A5u);
  Guarded<uint32_t, 8> acc_new(lanes ? *lanes : std::array<uint32_t, 8>{}, 0x5A5A5A5Au);
  ref(src_ref.data(), dst_ref.data(), mult_ref.data(), lanes ? acc_ref.data() : nullptr, dc_pred);
  fn(src_new.data(), dst_new.data(), mult_new.data(), lanes ? acc_new.data() : nullptr, dc_pred);
  if (src_ref != src || src_new != src || mult_ref != mult || mult_new != mult) {
    return ::testing::AssertionFailure() << "input changed";
  }
  if (auto r = SameOutputs("levels", dst_ref, dst_new); !r) return r;
  return SameOutputs("accumulator", acc_ref, acc_new);
}

::testing::AssertionResult CompareBlockActivity(BlockActivityFn ref, BlockActivityFn fn,
                                                const Block& coef,
                                                const std::array<uint32_t, 8>& lanes,
                                                int16_t dc_pred) {
  Block in_ref = coef, in_new = coef;
  Guarded<uint32_t, 8> acc_ref(lanes, 0xA5A5A5A5u), acc_new(lanes, 0x5A5A5A5Au);
  ref(in_ref.data(), acc_ref.data(), dc_pred);
  fn(in_new.data(), acc_new.data(), dc_pred);
  if (in_ref != coef || in_new != coef) return ::testing::AssertionFailure() << "input changed";
  return SameOutputs("accumulator", acc_ref, acc_new);
}

::testing::AssertionResult CompareForwardActivity(ForwardDctActivityFn ref, ForwardDctActivityFn fn,
                                                  const Block& in,
                                                  const std::array<uint32_t, 8>* lanes,
                                                  int16_t dc_pred) {
  Block in_ref = in, in_new = in;
  Matrices mat_ref, mat_new;
  const Matrices basis;
  Guarded<int16_t, 64> out_ref(0xA5A5u), out_new(0x5A5Au);
  Guarded<uint32_t, 8> acc_ref(lanes ? *lanes : std::array<uint32_t, 8>{}, 0xA5A5A5A5u);
  Guarded<uint32_t, 8> acc_new(lanes ? *lanes : std::array<uint32_t, 8>{}, 0x5A5A5A5Au);
  ref(in_ref.data(), out_ref.data(), lanes ? acc_ref.data() : nullptr, dc_pred, mat_ref.m,
      mat_ref.mt);
  fn(in_new.data(), out_new.data(), lanes ? acc_new.data() : nullptr, dc_pred, mat_new.m,
     mat_new.mt);
  if (in_ref != in || in_new != in) return ::testing::AssertionFailure() << "input changed";
  if (!(mat_ref == basis) || !(mat_new == basis)) {
    return ::testing::AssertionFailure() << "matrix changed";
  }
  if (auto r = SameOutputs("coefficients", out_ref, out_new); !r) return r;
  return SameOutputs("accumulator", acc_ref, acc_new);
}

// ---------------------------------------------------------------------------
// Families

TEST_F(KernelCheck, Dct) {
  SCOPED_TRACE("seed " + std::to_string(CheckSeed()));
  const std::vector<Input> inputs = Blocks();
  DctKernels scalar;
  InitDctKernelsScalar(scalar);
  DctKernels verified{RefForward, RefInverse<uint8_t, 255>, RefInverse<uint16_t, 1023>};
  for (const Level& level : CheckedLevels()) {
    SCOPED_TRACE(level.name);
    const ScopedCpuMask mask(level.flags);
    const DctKernels k = SelectKernels(qo::EffectiveCpuFlags()).dct;
    ASSERT_TRUE(k.forward && k.inverse8 && k.inverse10);
    if (level.flags == 0) {
      ASSERT_EQ(k.forward, scalar.forward);
      ASSERT_EQ(k.inverse8, scalar.inverse8);
      ASSERT_EQ(k.inverse10, scalar.inverse10);
    }
    for (const Input& in : inputs) {
      if (k.forward != verified.forward) {
        ASSERT_TRUE((CompareTransform<int16_t, 64>(verified.forward, k.forward, in.block)))
            << "forward, " << in.label;
      }
      if (k.inverse8 != verified.inverse8) {
        ASSERT_TRUE((CompareTransform<uint8_t, 64>(verified.inverse8, k.inverse8, in.block)))
            << "8-bit inverse, " << in.label;
      }
      if (k.inverse10 != verified.inverse10) {
        ASSERT_TRUE((CompareTransform<uint16_t, 64>(verified.inverse10, k.inverse10, in.block)))
            << "10-bit inverse, " << in.label;
      }
    }
    verified = k;
  }
}

TEST_F(KernelCheck, Quant) {
  SCOPED_TRACE("seed " + std::to_string(CheckSeed()));
  const std::vector<Input> inputs = Blocks();
  const auto tables = MultiplierTables();
  QuantKernels scalar;
  InitQuantKernelsScalar(scalar);
  QuantKernels verified{RefQuantize};
  const int32_t predictors[] = {0,
                                1024,
                                4096,
                                -8191,
                                std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max()};
  for (const Level& level : CheckedLevels()) {
    SCOPED_TRACE(level.name);
    const ScopedCpuMask mask(level.flags);
    const QuantKernels k = SelectKernels(qo::EffectiveCpuFlags()).quant;
    ASSERT_TRUE(k.quantize);
    if (level.flags == 0) {
      ASSERT_EQ(k.quantize, scalar.quantize);
    }
    if (k.quantize == verified.quantize) continue;
    size_t next = 0;  // rotates the inputs over the tables that see a share
    for (const auto& table : tables) {
      const size_t count = table.full ? inputs.size() : 24;
      for (size_t j = 0; j < count; ++j) {
        const size_t i = table.full ? j : next++ % inputs.size();
        const Input& in = inputs[i];
        const auto lanes = RandomLanes();
        const int32_t dc_pred = i % 2 ? predictors[i / 2 % 6] : Uniform(-32768, 32767);
        ASSERT_TRUE(
            CompareQuantize(verified.quantize, k.quantize, in.block, table.mult, nullptr, 0))
            << in.label << ", " << table.label;
        ASSERT_TRUE(
            CompareQuantize(verified.quantize, k.quantize, in.block, table.mult, &lanes, dc_pred))
            << in.label << ", " << table.label << ", accumulating, dc_pred " << dc_pred;
      }
    }
    verified = k;
  }
}

TEST_F(KernelCheck, Activity) {
  SCOPED_TRACE("seed " + std::to_string(CheckSeed()));
  std::vector<Input> inputs = Blocks();
  // Quantised levels are what the stored-block measure also meets.
  const auto tables = MultiplierTables();
  for (size_t i = 0; i < 400; ++i) {
    Block levels;
    const Input& src = inputs[i % inputs.size()];
    RefQuantize(src.block.data(), levels.data(), tables[i % tables.size()].mult.data(), nullptr, 0);
    inputs.push_back({"levels of " + src.label, levels});
  }
  ActivityKernels scalar;
  InitActivityKernelsScalar(scalar);
  ActivityKernels verified{RefForwardActivity, RefBlockActivity};
  for (const Level& level : CheckedLevels()) {
    SCOPED_TRACE(level.name);
    const ScopedCpuMask mask(level.flags);
    const DspContext ctx = SelectKernels(qo::EffectiveCpuFlags());
    const ActivityKernels& k = ctx.activity;
    const DctKernels& dct = ctx.dct;
    ASSERT_TRUE(k.forward_activity && k.block_activity);
    if (level.flags == 0) {
      ASSERT_EQ(k.forward_activity, scalar.forward_activity);
      ASSERT_EQ(k.block_activity, scalar.block_activity);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Input& in = inputs[i];
      const auto lanes = RandomLanes();
      const int16_t dc_pred = i % 3 ? Uniform(-32768, 32767) : (i % 2 ? 1024 : 4096);
      if (k.block_activity != verified.block_activity) {
        ASSERT_TRUE(CompareBlockActivity(verified.block_activity, k.block_activity, in.block, lanes,
                                         dc_pred))
            << in.label << ", dc_pred " << dc_pred;
      }
      if (k.forward_activity != verified.forward_activity) {
        ASSERT_TRUE(CompareForwardActivity(verified.forward_activity, k.forward_activity, in.block,
                                           &lanes, dc_pred))
            << in.label << ", dc_pred " << dc_pred;
        ASSERT_TRUE(CompareForwardActivity(verified.forward_activity, k.forward_activity, in.block,
                                           nullptr, dc_pred))
            << in.label << ", no accumulator";
      }
      // The transform part is the same level's forward DCT, bit for bit.
      const Matrices basis;
      Block a, b;
      uint32_t acc[8] = {};
      k.forward_activity(in.block.data(), a.data(), acc, dc_pred, basis.m, basis.mt);
      dct.forward(in.block.data(), b.data(), basis.m, basis.mt);
      ASSERT_EQ(a, b) << in.label;
    }
    verified = k;
  }
}

// ---------------------------------------------------------------------------
// The kernel table

// The table's slots as generic function pointers, read straight from its
// bytes, so that a slot added to any family is covered without a list here.
using AnyFn = void (*)();
static_assert(std::is_trivially_copyable_v<DspContext> && sizeof(DspContext) % sizeof(AnyFn) == 0,
              "the kernel table holds function pointers only");
using Slots = std::array<AnyFn, sizeof(DspContext) / sizeof(AnyFn)>;

Slots SlotsOf(const DspContext& ctx) {
  Slots slots;
  std::memcpy(slots.data(), &ctx, sizeof ctx);
  return slots;
}

DspContext ScalarKernels() {
  DspContext ctx;
  InitDctKernelsScalar(ctx.dct);
  InitQuantKernelsScalar(ctx.quant);
  InitActivityKernelsScalar(ctx.activity);
  InitLevelMaskKernelsScalar(ctx.level_mask);
  return ctx;
}

// Every slot is filled at every level; the scalar level is exactly the
// scalar inits; AVX2 replaces every slot (each family has a twin for each).
TEST(KernelTable, EverySlotFilledAtEveryLevel) {
  const Slots scalar = SlotsOf(ScalarKernels());
  for (const Level& level : CheckedLevels()) {
    SCOPED_TRACE(level.name);
    const Slots slots = SlotsOf(SelectKernels(level.flags));
    for (size_t i = 0; i < slots.size(); ++i) {
      ASSERT_NE(slots[i], nullptr) << "slot " << i;
      if (level.flags == 0) {
        EXPECT_EQ(slots[i], scalar[i]) << "slot " << i;
      } else {
        EXPECT_NE(slots[i], scalar[i]) << "slot " << i;
      }
    }
  }
}

// A codec object selects its table once, at construction, with the flags in
// effect then; a later change of the mask leaves it alone.
TEST(KernelTable, CodecsKeepTheTableOfTheirConstruction) {
  for (const Level& level : CheckedLevels()) {
    SCOPED_TRACE(level.name);
    std::unique_ptr<DNXHDEncoder> enc;
    std::unique_ptr<DNXHDDecoder> dec;
    {
      const ScopedCpuMask mask(level.flags);
      enc = std::make_unique<DNXHDEncoder>();
      dec = std::make_unique<DNXHDDecoder>();
    }
    const Slots expected = SlotsOf(SelectKernels(qo::DetectedCpuFlags() & level.flags));
    EXPECT_EQ(SlotsOf(enc->dsp), expected);
    EXPECT_EQ(SlotsOf(dec->dsp), expected);
  }
}

// ---------------------------------------------------------------------------
// Worked values, held at every level

class KernelValues : public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override {
    const DspContext ctx = SelectKernels(GetParam().flags);
    quant_ = ctx.quant;
    activity_ = ctx.activity;
  }
  QuantKernels quant_;
  ActivityKernels activity_;
};

TEST_P(KernelValues, QuantizerRounding) {
  struct Case {
    uint16_t mult;
    int16_t coef;
    int16_t level;
  };
  // Weight 32 at index 0 (512), weight 33 (496), scale 4 (128), exact
  // negative multiples of 512, and saturation by out-of-table multipliers.
  const Case cases[] = {
      {512, 5, 5},         {512, -5, -4},         {512, 1, 1},           {512, -1, 0},
      {496, 5, 4},         {496, -5, -4},         {128, 100, 25},        {128, -100, -24},
      {128, -101, -25},    {512, -2, -1},         {1, -512, 0},          {1, -1024, -1},
      {528, 32767, 32767}, {528, -32768, -32768}, {65535, 32767, 32767}, {65535, -32768, -32768},
      {0, -32768, 0}};
  for (const Case& c : cases) {
    Block src{}, dst;
    std::array<uint16_t, 64> mult{};
    src[7] = c.coef;
    mult[7] = c.mult;
    quant_.quantize(src.data(), dst.data(), mult.data(), nullptr, 0);
    EXPECT_EQ(dst[7], c.level) << c.mult << " x " << c.coef;
  }
}

TEST_P(KernelValues, QuantizerAccumulatesUnsaturatedLevels) {
  std::array<uint16_t, 64> mult;
  mult.fill(512);
  Block src{};
  src[0] = 1030;
  src[5] = 3;
  uint32_t acc[8] = {};
  Block dst;
  quant_.quantize(src.data(), dst.data(), mult.data(), acc, 1024);
  EXPECT_EQ(acc[0], 6u);
  EXPECT_EQ(acc[1], 3u);
  EXPECT_EQ(std::count(acc, acc + 8, 0u), 6);

  // Lane map (k % 4) + 4 * ((k % 16) / 8); the sum takes |L| before
  // saturation (32767 * 528 >> 9 = 33790 per position).
  mult.fill(528);
  Block full;
  full.fill(32767);
  std::fill_n(acc, 8, 0u);
  quant_.quantize(full.data(), dst.data(), mult.data(), acc, 0);
  for (const uint32_t lane : acc) EXPECT_EQ(lane, 8u * 33790u);
  EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](int16_t v) { return v == 32767; }));
  for (int k = 0; k < 64; ++k) {
    Block one{};
    one[k] = 1;
    mult.fill(512);
    uint32_t lanes[8] = {};
    quant_.quantize(one.data(), dst.data(), mult.data(), lanes, 0);
    const int lane = (k % 4) + 4 * ((k % 16) / 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(lanes[i], i == lane ? 1u : 0u) << "position " << k;
  }
}

TEST_P(KernelValues, BlockActivityIsTheSixteenBitForm) {
  // A valid block adds exactly |c0 - p| + |c1| + ... + |c63|.
  Block c;
  for (int i = 0; i < 64; ++i) c[i] = static_cast<int16_t>((i % 2 ? -1 : 1) * (i * 37 % 900));
  c[0] = 2039;
  uint32_t acc[8] = {};
  activity_.block_activity(c.data(), acc, 1024);
  uint32_t total = 0, expected = 2039 - 1024;
  for (const uint32_t lane : acc) total += lane;
  for (int i = 1; i < 64; ++i) expected += static_cast<uint32_t>(std::abs(c[i]));
  EXPECT_EQ(total, expected);

  // Four -32768 in one partial sum count 4 * 32768 = 0 modulo 65536; the
  // lanes wrap modulo 2^32.
  Block w{};
  for (int j : {5, 21, 37, 53}) w[j] = -32768;
  w[3] = -32768;  // alone in S[3]: 32768
  w[0] = 1;       // S[0] = 1 carries lane 0 over 2^32
  uint32_t lanes[8] = {0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0};
  activity_.block_activity(w.data(), lanes, 0);
  EXPECT_EQ(lanes[0], 0u);
  EXPECT_EQ(lanes[1], 0u);
  EXPECT_EQ(lanes[3], 32768u);

  // A null accumulator adds nothing and the transform is still written.
  Block flat;
  flat.fill(255);
  Block out;
  out.fill(-1);
  activity_.block_activity(flat.data(), nullptr, 0);
  const Matrices basis;
  activity_.forward_activity(flat.data(), out.data(), nullptr, 1024, basis.m, basis.mt);
  EXPECT_EQ(out[0], 2039);
}

INSTANTIATE_TEST_SUITE_P(Levels, KernelValues, ::testing::ValuesIn(CheckedLevels()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
