// Kernel and row-level timings (Google Benchmark).
//
// Every kernel runs at each CPU level this machine has (scalar, and AVX2 when
// present); the level is in the benchmark's name. Inputs come from the
// photograph-like bench picture (seed: frame 0 of the built-in picture), so
// the coefficient statistics are those of real content. Row and frame
// benchmarks run on one thread; "frames/s" is the single-thread rate of that
// part of the work for a 1920x1080 picture at the quantiser the rate control
// settles on for 145 Mbit/s.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DNXHDDecoder.h"
#include "DNXHDEncoder.h"
#include "activity.h"
#include "cpu.h"
#include "dct.h"
#include "dec_bit_reader.h"
#include "enc_bit_writer.h"
#include "qo_picture.h"
#include "quant.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBlocks = 2048;  // working set of the block kernels: 256 KiB of int16

// The block benchmarks pass these flags to SelectKernels and so choose their kernels explicitly,
// leaving the process-wide mask alone.
uint32_t LevelFlags(int64_t level) { return level == 0 ? 0u : qo::kCpuAvx2; }

// Callers return at once on false, before a fixture is built, so kernels the CPU lacks are not run
// and the benchmark is reported with the message instead. Level 0 needs no CPU support.
bool LevelAvailable(benchmark::State& state, int64_t level) {
  if (level != 0 && !(qo::DetectedCpuFlags() & qo::kCpuAvx2)) {
    state.SkipWithError("AVX2 not available");
    return false;
  }
  return true;
}

// Sets the CPU mask for the lifetime of a benchmark that builds codec objects.
class CpuLevel {
 public:
  // The mask is process-wide state. Benchmarks declare this object before their fixture, so the
  // codec is built, used and destroyed under the mask. The destructor sets all bits again, not the
  // earlier value, so two of these must not be nested.
  explicit CpuLevel(int64_t level) { qo::SetCpuFlagsMask(level == 0 ? 0u : ~0u); }
  ~CpuLevel() { qo::SetCpuFlagsMask(~0u); }
  CpuLevel(const CpuLevel&) = delete;
  CpuLevel& operator=(const CpuLevel&) = delete;
};

// Both depths are built on the first call and then shared by reference, so the pointers taken by
// Describe stay valid while benchmarks run. Fixtures call it before their timing loops.
const qo_host::Picture& Picture(bool ten_bit) {
  using qo_host::PictureKind;
  static const qo_host::Picture eight =
      qo_host::MakePicture(PictureKind::Photo, kWidth, kHeight, false, 0, 0);
  static const qo_host::Picture ten =
      qo_host::MakePicture(PictureKind::Photo, kWidth, kHeight, true, 0, 0);
  return ten_bit ? ten : eight;
}

LowlatencyPicture Describe(const qo_host::Picture& pic) {
  auto& p = const_cast<qo_host::Picture&>(pic);  // the encoder only reads
  return {p.Plane(0).bytes.data(),
          p.Plane(1).bytes.data(),
          p.Plane(2).bytes.data(),
          pic.Plane(0).stride,
          pic.Plane(1).stride,
          pic.Plane(2).stride,
          pic.Width(),
          pic.Height(),
          pic.TenBit() ? 1 : 0};
}

// Sample blocks (luma, 8-bit), their coefficients, and coefficients as the
// decoder sees them (quantised with step 12 and scaled back).
struct BlockSet {
  std::vector<int16_t> samples, coefs, dequantised;
  BlockSet() : samples(64 * kBlocks), coefs(64 * kBlocks), dequantised(64 * kBlocks) {
    const auto& pic = Picture(false);
    for (int b = 0; b < kBlocks; ++b) {
      const int bx = (b * 8) % kWidth, by = 8 * ((b * 8) / kWidth) * 7 % (kHeight - 8);
      for (int i = 0; i < 64; ++i)
        samples[64 * b + i] = static_cast<int16_t>(pic.Sample(0, bx + i % 8, by + i / 8));
      // The scalar transform is used here whatever level is timed, so both levels get identical
      // coefficients.
      ForwardDct8x8Scalar(&samples[64 * b], &coefs[64 * b], g_dct_matrix, g_dct_matrix_t);
      for (int i = 0; i < 64; ++i) {
        const int c = coefs[64 * b + i];
        // Division truncates towards zero, so 30 becomes 24, -30 becomes -24 and anything smaller
        // than 12 in size becomes 0. Coefficient 0 is kept as it is.
        dequantised[64 * b + i] = static_cast<int16_t>(i == 0 ? c : (c / 12) * 12);
      }
    }
  }
};

const BlockSet& Blocks() {
  static const BlockSet set;
  return set;
}

void SetBlockCounters(benchmark::State& state) {
  // Call after the loop, when iterations() is final. The inverted rate is elapsed seconds over
  // blocks * 1e-9, that is nanoseconds per block: 1000 iterations in 0.02 s are 2048000 blocks, or
  // about 9.8 ns each.
  state.SetItemsProcessed(state.iterations() * kBlocks);
  state.counters["time/block"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBlocks) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void SetLevelLabel(benchmark::State& state, int64_t level) {
  state.SetLabel(level == 0 ? "scalar" : "avx2");
}

// ---------------------------------------------------------------------------
// Block kernels

void BM_ForwardDct(benchmark::State& state) {
  if (!LevelAvailable(state, state.range(0))) return;
  const DctKernels k = SelectKernels(LevelFlags(state.range(0))).dct;
  const BlockSet& set = Blocks();
  std::vector<int16_t> out(64 * kBlocks);
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b)
      k.forward(&set.samples[64 * b], &out[64 * b], g_dct_matrix, g_dct_matrix_t);
    // Nothing reads out, so the barrier makes the compiler treat the stores as needed. One barrier
    // per pass over 2048 blocks keeps its cost out of the figure.
    benchmark::ClobberMemory();
  }
  SetBlockCounters(state);
  SetLevelLabel(state, state.range(0));
}

void BM_InverseDct8(benchmark::State& state) {
  if (!LevelAvailable(state, state.range(0))) return;
  const DctKernels k = SelectKernels(LevelFlags(state.range(0))).dct;
  const BlockSet& set = Blocks();
  std::vector<uint8_t> out(64 * kBlocks);
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b)
      k.inverse8(&set.dequantised[64 * b], &out[64 * b], g_dct_matrix, g_dct_matrix_t);
    benchmark::ClobberMemory();
  }
  SetBlockCounters(state);
  SetLevelLabel(state, state.range(0));
}

// Feeds coefficients of the 8-bit picture to the 10-bit kernel. That serves for timing, but the
// output is not a 10-bit rendering of the picture.
void BM_InverseDct10(benchmark::State& state) {
  if (!LevelAvailable(state, state.range(0))) return;
  const DctKernels k = SelectKernels(LevelFlags(state.range(0))).dct;
  const BlockSet& set = Blocks();
  std::vector<uint16_t> out(64 * kBlocks);
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b)
      k.inverse10(&set.dequantised[64 * b], &out[64 * b], g_dct_matrix, g_dct_matrix_t);
    benchmark::ClobberMemory();
  }
  SetBlockCounters(state);
  SetLevelLabel(state, state.range(0));
}

// Multipliers of quantiser index 4 of the 1080p 8-bit weights.
std::vector<uint16_t> Multipliers() {
  const CidProfile* p = FindCidProfile(1237);
  std::vector<uint16_t> m(64);
  m[0] = 512;
  // Integer reciprocals with the fraction dropped: a weight of 32 gives 16384 / 160 = 102. Entry 0
  // is set apart above because it does not come from the weights.
  for (int k = 1; k < 64; ++k) m[k] = static_cast<uint16_t>(16384u / (p->luma_weights[k] * 5u));
  return m;
}

void BM_Quantize(benchmark::State& state) {
  if (!LevelAvailable(state, state.range(0))) return;
  const QuantKernels k = SelectKernels(LevelFlags(state.range(0))).quant;
  // The second argument decides whether the kernel gets an accumulator or a null pointer, so
  // comparing the two results shows what accumulation costs.
  const bool accumulate = state.range(1) != 0;
  const BlockSet& set = Blocks();
  const std::vector<uint16_t> mult = Multipliers();
  std::vector<int16_t> out(64 * kBlocks);
  // Not cleared between blocks or iterations: the value is not reported, and DoNotOptimize below
  // only keeps it alive.
  alignas(32) uint32_t acc[8] = {};
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      k.quantize(&set.coefs[64 * b], &out[64 * b], mult.data(), accumulate ? acc : nullptr, 1024);
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(acc);
  SetBlockCounters(state);
  SetLevelLabel(state, state.range(0));
}

// Works on ready coefficients. Its time plus that of BM_ForwardDct is the two-step cost to set
// against BM_ForwardDctActivity, which makes a single call per block.
void BM_BlockActivity(benchmark::State& state) {
  if (!LevelAvailable(state, state.range(0))) return;
  const ActivityKernels k = SelectKernels(LevelFlags(state.range(0))).activity;
  const BlockSet& set = Blocks();
  alignas(32) uint32_t acc[8] = {};
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) k.block_activity(&set.coefs[64 * b], acc, 1024);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(acc);
  SetBlockCounters(state);
  SetLevelLabel(state, state.range(0));
}

void BM_ForwardDctActivity(benchmark::State& state) {
  if (!LevelAvailable(state, state.range(0))) return;
  const ActivityKernels k = SelectKernels(LevelFlags(state.range(0))).activity;
  const BlockSet& set = Blocks();
  std::vector<int16_t> out(64 * kBlocks);
  alignas(32) uint32_t acc[8] = {};
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      k.forward_activity(&set.samples[64 * b], &out[64 * b], acc, 1024, g_dct_matrix,
                         g_dct_matrix_t);
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(acc);
  SetBlockCounters(state);
  SetLevelLabel(state, state.range(0));
}

// ---------------------------------------------------------------------------
// Rows and frames of 1920x1080 progressive (args: level, ten_bit)

// An encoder that has coded the bench picture a few times on its own pool,
// so that slice_q holds the quantiser of each row in the steady state.
struct EncoderFixture {
  std::unique_ptr<DNXHDEncoder> enc = std::make_unique<DNXHDEncoder>();
  LowlatencyPicture picture{};
  std::vector<uint8_t> row;
  std::vector<uint8_t> out;
  std::vector<std::vector<uint8_t>> coded;  // rows of the last frame

  explicit EncoderFixture(bool ten_bit) : out(8 << 20) {
    // 145 Mbit/s at 30000/1001, as the encoder adapter computes it.
    const LowlatencyConfig config{kWidth, kHeight, false, ten_bit, 4, 18125000 / 30000 * 1001, 0};
    // The budget in config is computed in integers: 18125000 / 30000 is 604, and 604 * 1001 gives
    // 604604 bytes per frame.
    enc->Init(&config);
    picture = Describe(Picture(ten_bit));
    enc->SetOutputCallback(
        [](uint8_t* out, int32_t offset, int32_t size, void* user, bool, const int32_t*, int32_t) {
          // The payload is copied because out is reused by the next frame. Rows are appended
          // without a lock in the order of the calls, and DecoderFixture takes that position as
          // the row number, so callbacks must come one at a time and in row order.
          static_cast<EncoderFixture*>(user)->coded.emplace_back(out + offset, out + offset + size);
          return 0;
        },
        this);
    for (int i = 0; i < 4; ++i) {
      coded.clear();
      enc->EncodeFrame(&picture, out.data(), static_cast<int32_t>(out.size()));
    }
    // BitWriter is given only a pointer, so this size has to cover the largest coded row.
    row.resize(static_cast<size_t>(DNXHDEncoder::MaxSliceBytes(enc->mb_cols, ten_bit)));
  }
  int32_t Q(int32_t s) const { return enc->slice_q[static_cast<size_t>(s)]; }
  // Two lookups, row to quantiser index and index to scale. The row functions take both values,
  // and they must belong to the same row.
  uint32_t Qscale(int32_t s) const { return enc->qscale_table[static_cast<size_t>(Q(s))]; }
};

// rows is the total for the run, not per iteration: 6800 rows in one second at 68 rows per frame
// are 100 frames/s.
void SetRowCounters(benchmark::State& state, int64_t rows, int32_t rows_per_frame) {
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(rows) / rows_per_frame, benchmark::Counter::kIsRate);
}

void BM_TransformSlice(benchmark::State& state) {
  if (!LevelAvailable(state, state.range(0))) return;
  const CpuLevel level(state.range(0));
  EncoderFixture f(state.range(1) != 0);
  int32_t s = 0;
  for (auto _ : state) {
    f.enc->TransformSlice(f.picture, 0, s);
    // One row per iteration, wrapping at the last, so that the average covers the whole picture
    // and not just its easy or hard parts.
    s = s + 1 == f.enc->mb_rows ? 0 : s + 1;
  }
  SetRowCounters(state, state.iterations(), f.enc->mb_rows);
  SetLevelLabel(state, state.range(0));
}

void BM_QuantizeSlice(benchmark::State& state) {
  if (!LevelAvailable(state, state.range(0))) return;
  const CpuLevel level(state.range(0));
  EncoderFixture f(state.range(1) != 0);
  int32_t s = 0;
  for (auto _ : state) {
    f.enc->QuantizeSlice(0, s, f.Qscale(s), f.Q(s));
    s = s + 1 == f.enc->mb_rows ? 0 : s + 1;
  }
  SetRowCounters(state, state.iterations(), f.enc->mb_rows);
  SetLevelLabel(state, state.range(0));
}

// The row coder alone: levels in place, no quantisation.
void BM_RowCoder(benchmark::State& state) {
  // Argument 0 is not read and no mask is set here, so the preparation below runs with the default
  // kernels.
  const bool ten_bit = state.range(1) != 0;
  EncoderFixture f(ten_bit);
  for (int32_t s = 0; s < f.enc->mb_rows; ++s) {
    // All rows are prepared before the loop, so that EncodeSliceRow alone is timed.
    f.enc->TransformSlice(f.picture, 0, s);
    f.enc->QuantizeSlice(0, s, f.Qscale(s), f.Q(s));
  }
  int32_t s = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    // A new writer restarts at the beginning of the buffer, so rows overwrite one another and a
    // buffer for one row is enough.
    BitWriter writer(f.row.data());
    bytes += f.enc->EncodeSliceRow(writer, 0, s, f.Qscale(s), f.Q(s), false);
    s = s + 1 == f.enc->mb_rows ? 0 : s + 1;
  }
  state.SetBytesProcessed(bytes);
  SetRowCounters(state, state.iterations(), f.enc->mb_rows);
}

// Transform, quantisation and coding of every row of a frame on one thread:
// the encoder's whole work per frame, without the pool.
void BM_EncodeFrameWork(benchmark::State& state) {
  if (!LevelAvailable(state, state.range(0))) return;
  const CpuLevel level(state.range(0));
  EncoderFixture f(state.range(1) != 0);
  for (auto _ : state) {
    for (int32_t s = 0; s < f.enc->mb_rows; ++s) {
      // The band task's row: transform, quantisation and coding in one pass.
      BitWriter writer(f.row.data());
      benchmark::DoNotOptimize(
          f.enc->TransformAndEncodeSliceRow(writer, f.picture, 0, s, f.Qscale(s), f.Q(s)));
    }
  }
  // One iteration is a whole frame, so the row count is multiplied up to suit the shared counters.
  SetRowCounters(state, state.iterations() * f.enc->mb_rows, f.enc->mb_rows);
  SetLevelLabel(state, state.range(0));
}

struct DecoderFixture {
  std::vector<std::vector<uint8_t>> rows;
  std::unique_ptr<DNXHDDecoder> dec = std::make_unique<DNXHDDecoder>();

  explicit DecoderFixture(bool ten_bit) {
    {
      // The inner scope destroys the encoder once its rows have been copied, so it is gone before
      // the decoder is set up and timed.
      EncoderFixture f(ten_bit);
      rows = f.coded;
    }
    const LowlatencyConfig config{kWidth, kHeight, false, ten_bit, 2, 0, 0};
    dec->Init(&config);
  }
  // Decodes row s into the decoder's own picture.
  void DecodeRow(int32_t s) {
    // The planes lie back to back in picture_buffer. In 8-bit the strides are 1920 and 960, which
    // puts cb at byte 2073600 and cr at 3110400; in 10-bit both strides double.
    const int32_t b = dec->ten_bit ? 2 : 1;
    const int32_t luma = kWidth * b, chroma = dec->ten_bit ? kWidth : kWidth / 2;
    uint8_t* y = dec->picture_buffer.get();
    uint8_t* cb = y + static_cast<ptrdiff_t>(luma) * kHeight;
    uint8_t* cr = cb + static_cast<ptrdiff_t>(chroma) * kHeight;
    const auto& row = rows[static_cast<size_t>(s)];
    // A fresh reader starts at the row's first byte, so the same row can be decoded again and
    // again.
    BitReader reader(row.data(), static_cast<int32_t>(row.size()));
    benchmark::DoNotOptimize(dec->DecodeSliceRow(s, reader, y, cb, cr, luma, chroma, chroma));
  }
};

void BM_RowDecoder(benchmark::State& state) {
  if (!LevelAvailable(state, state.range(0))) return;
  const CpuLevel level(state.range(0));
  DecoderFixture f(state.range(1) != 0);
  int32_t s = 0;
  int64_t bytes = 0;
  const auto rows = static_cast<int32_t>(f.rows.size());
  for (auto _ : state) {
    f.DecodeRow(s);
    bytes += static_cast<int64_t>(f.rows[static_cast<size_t>(s)].size());
    s = s + 1 == rows ? 0 : s + 1;
  }
  state.SetBytesProcessed(bytes);
  SetRowCounters(state, state.iterations(), rows);
  SetLevelLabel(state, state.range(0));
}

void BM_DecodeFrameWork(benchmark::State& state) {
  if (!LevelAvailable(state, state.range(0))) return;
  const CpuLevel level(state.range(0));
  DecoderFixture f(state.range(1) != 0);
  const auto rows = static_cast<int32_t>(f.rows.size());
  for (auto _ : state) {
    for (int32_t s = 0; s < rows; ++s) f.DecodeRow(s);
  }
  SetRowCounters(state, state.iterations() * rows, rows);
  SetLevelLabel(state, state.range(0));
}

// ---------------------------------------------------------------------------
// Table lookups

// The decoder's per-macroblock lookup of the dequantiser rows by scale.
void BM_DequantLookup(benchmark::State& state) {
  DecoderFixture f(false);
  uint32_t i = 0;
  for (auto _ : state) {
    // A step of 7 has no factor in common with 64, so all 64 scales come up before one repeats,
    // out of sequence: 0, 7, ..., 63, 6. Wrapping of i is harmless because 2^32 is a multiple of
    // 64.
    const uint32_t qscale = f.dec->qscale_table[i & 63];
    benchmark::DoNotOptimize(f.dec->GetDequantMatrix(qscale, true));
    benchmark::DoNotOptimize(f.dec->GetDequantMatrix(qscale, false));
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
}

// AC code lookups (root and second level) on the bits of a real coded row.
void BM_AcCodeLookup(benchmark::State& state) {
  DecoderFixture f(false);
  const std::vector<uint8_t>& row = f.rows[f.rows.size() / 2];
  const VlcEntry* entries = f.dec->ac_vlc.vlc.entries;
  // Stops 8 bytes short of the end because each step reads four bytes from pos: a 1000-byte row
  // gives 992 * 8 = 7936 bits. The row must be longer than 8 bytes.
  const uint32_t limit = static_cast<uint32_t>(row.size() - 8) * 8;
  uint32_t pos = 0;
  for (auto _ : state) {
    const uint8_t* p = row.data() + (pos >> 3);
    // A big-endian window with the bit at pos moved to the top: pos = 13 reads from byte 1 and
    // shifts by 5. At least 25 bits of it come from the row.
    const uint32_t bits =
        ((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3])
        << (pos & 7);
    VlcEntry e = entries[bits >> (32 - kAcRootBits)];
    uint32_t length = static_cast<uint32_t>(e.length);
    // A negative length marks a link: its magnitude is the number of further index bits, and
    // symbol is where the second-level table starts. The length found there counts only the bits
    // after the root, hence the sum.
    if (e.length < 0) {
      const auto sub = static_cast<uint32_t>(-e.length);
      e = entries[e.symbol + ((bits << kAcRootBits) >> (32 - sub))];
      length = kAcRootBits + static_cast<uint32_t>(e.length);
    }
    benchmark::DoNotOptimize(e.symbol);
    // Steps one bit past the code, which also guarantees progress. The walk starts at bit 0 and
    // does not parse the row's syntax, so it samples real bit patterns rather than the true
    // sequence of codes.
    pos += length + 1;
    if (pos >= limit) pos = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QuantMatrixLookup(benchmark::State& state) {
  EncoderFixture f(false);
  int32_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.enc->GetQuantMatrix(q, (q & 1) != 0));
    // 5 and 64 share no factor, so q visits all 64 indices. Being odd, 5 also flips the parity
    // each time, which alternates the second argument from call to call.
    q = (q + 5) & 63;
  }
  state.SetItemsProcessed(state.iterations());
}

void Levels(benchmark::internal::Benchmark* b) { b->ArgNames({"avx2"})->Arg(0)->Arg(1); }
void QuantArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"avx2", "acc"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});
}
void RowArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"avx2", "10bit"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});
}
// Position 0 is a filler, so that the depth stays at range(1) as in RowArgs.
void CoderArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"_", "10bit"})->Args({1, 0})->Args({1, 1});
}

BENCHMARK(BM_ForwardDct)->Apply(Levels);
BENCHMARK(BM_InverseDct8)->Apply(Levels);
BENCHMARK(BM_InverseDct10)->Apply(Levels);
BENCHMARK(BM_Quantize)->Apply(QuantArgs);
BENCHMARK(BM_BlockActivity)->Apply(Levels);
BENCHMARK(BM_ForwardDctActivity)->Apply(Levels);
BENCHMARK(BM_TransformSlice)->Apply(RowArgs);
BENCHMARK(BM_QuantizeSlice)->Apply(RowArgs);
BENCHMARK(BM_RowCoder)->Apply(CoderArgs);
BENCHMARK(BM_RowDecoder)->Apply(RowArgs);
BENCHMARK(BM_EncodeFrameWork)->Apply(RowArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFrameWork)->Apply(RowArgs)->Unit(benchmark::kMillisecond);
// These three are registered without arguments, so their functions must not call state.range().
BENCHMARK(BM_DequantLookup);
BENCHMARK(BM_QuantMatrixLookup);
BENCHMARK(BM_AcCodeLookup);

}  // namespace

BENCHMARK_MAIN();
