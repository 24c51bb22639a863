// The encoder's frame pipeline: Init's choices, EncodeFrame's checks, in-order
// row delivery, the capacity rule, the start quantiser and the worker split.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "DNXHDEncoder.h"
#include "cpu.h"
#include "failing_kernel.h"
#include "planar_picture.h"
#include "process_utils.h"

namespace {

using Picture = qo_test::PlanarPicture;

// The two field totals are copied out of the callback's pointer argument, so they can be checked
// after EncodeFrame has returned.
struct Call {
  int32_t offset, size;
  bool last;
  int32_t field_bytes[2];
  int32_t field_count;
};

// The test passes its address as the callback's user pointer and must keep it alive while the
// encoder can still call back. Calls are appended in arrival order without a lock.
struct Recorder {
  std::vector<Call> calls;
  // The default of -1 matches no call, because the index compared with it starts at 0.
  int throw_at = -1;  // index of the call that throws
  static int Callback(uint8_t*, int32_t offset, int32_t size, void* user, bool last,
                      const int32_t* field_bytes, int32_t field_count) {
    auto* self = static_cast<Recorder*>(user);
    // The call is stored before the throw test, so the throwing call is counted too: throw_at 5
    // leaves six entries.
    self->calls.push_back({offset, size, last, {field_bytes[0], field_bytes[1]}, field_count});
    if (static_cast<int>(self->calls.size()) - 1 == self->throw_at) {
      throw std::runtime_error("callback failed");
    }
    return 0;
  }
};

// The initialiser takes threads before target, the reverse of the parameter order here. Both are
// int32_t, so swapping them by mistake would still compile.
LowlatencyConfig Config(int32_t w, int32_t h, bool interlaced, bool ten_bit,
                        int32_t target = 1250000, int32_t threads = 4) {
  return {w, h, interlaced, ten_bit, threads, target, 0};
}

// EXPECT is used because ASSERT needs a function returning void. A failed Init is therefore
// reported, but the encoder is still handed back.
std::unique_ptr<DNXHDEncoder> MakeEncoder(const LowlatencyConfig& config) {
  auto enc = std::make_unique<DNXHDEncoder>();
  EXPECT_EQ(enc->Init(&config), 1);
  return enc;
}

// What a fresh encoder makes of one picture: the reference for an encoder
// that has been through a failed picture.
struct FreshRun {
  int result;
  std::vector<uint8_t> out;
  size_t rows;
};
// Capacity both sizes the buffer and is the limit given to EncodeFrame. The buffer starts zeroed,
// so a test comparing whole buffers must begin with zeroes and the same size. For interlaced
// pictures rows counts the calls of both fields.
FreshRun CodeOnFreshEncoder(const LowlatencyConfig& config, const LowlatencyPicture& view,
                            int32_t capacity) {
  FreshRun run{0, std::vector<uint8_t>(static_cast<size_t>(capacity)), 0};
  Recorder rec;
  auto enc = MakeEncoder(config);
  enc->SetOutputCallback(&Recorder::Callback, &rec);
  run.result = enc->EncodeFrame(&view, run.out.data(), capacity);
  run.rows = rec.calls.size();
  return run;
}

// Processor count the encoder sees, for the duration of a test.
struct ProcessorsFixture : ::testing::Test {
  // GoogleTest runs TearDown even after a fatal assertion, so a count set by one test does not
  // carry over into the next.
  void TearDown() override { qo::SetReportedProcessorCountForTesting(-1); }
};

// Serves both as buffer size and as capacity in the tests where the output limit must not cut
// delivery short.
constexpr int32_t kOutBytes = 8 * 1024 * 1024;

}  // namespace

// Each case gives the configuration, the expected return value and the state Init must leave
// behind. A target of 0 becomes 500000 in the progressive 8-bit cases that yield 1237, while -5 is
// kept as it is.
TEST(EncoderInit, CompressionIdTargetAndStartQuantiser) {
  struct Case {
    int32_t width, height;
    bool interlaced, ten_bit;
    int32_t target;
    int result;
    int32_t cid;  // 0: not checked
    int32_t target_after;
    int32_t start_q;
  };
  // Height takes no part in the choice: most cases use few rows.
  const Case cases[] = {
      {1920, 64, false, false, 0, 1, 1237, 500000, 3},
      {1920, 64, false, false, -5, 1, 1237, -5, 3},
      {1920, 64, false, true, 0, -1, 0, 0, 7},
      {1920, 64, false, true, -1, -1, 0, -1, 7},
      {1920, 64, false, true, 900000, 1, 1235, 900000, 7},
      {3840, 64, false, false, 0, 1, 1237, 500000, 7},
      {3840, 64, false, true, 0, -1, 0, 0, 11},
      {3840, 64, false, true, 1250000, 1, 1235, 1250000, 11},
      {1280, 48, false, false, 0, 1, 1273, 0, 3},
      {1280, 48, false, true, 1250000, -2, 0, 1250000, 7},
      {1920, 64, true, false, 0, 1, 1242, 0, 3},
      {1920, 64, true, true, 0, 1, 1241, 0, 7},
      {1280, 48, true, false, 1250000, -2, 0, 1250000, 3},
      {2048, 48, false, false, 0, 1, 1273, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << (c.interlaced ? "i" : "p")
                 << (c.ten_bit ? " 10-bit" : " 8-bit") << " target " << c.target);
    DNXHDEncoder enc;
    const LowlatencyConfig config = Config(c.width, c.height, c.interlaced, c.ten_bit, c.target);
    EXPECT_EQ(enc.Init(&config), c.result);
    EXPECT_EQ(enc.initialised, c.result == 1);
    // Geometry, target and start quantiser are stored even when Init fails.
    EXPECT_EQ(enc.width, c.width);
    EXPECT_EQ(enc.mb_cols, c.width / 16);
    // An interlaced row count is per field. For 64 lines the sum is 79, which gives 79 / 16 = 4
    // progressive rows or 79 / 32 = 2 rows in each field.
    EXPECT_EQ(enc.mb_rows, c.interlaced ? (c.height + 15) / 32 : (c.height + 15) / 16);
    EXPECT_EQ(enc.target_frame_bytes, c.target_after);
    EXPECT_EQ(enc.start_q, c.start_q);
    EXPECT_TRUE(enc.coef[0] && enc.levels[0]);
    // Storage for a second field exists only for interlaced configurations, and this holds for the
    // failing cases as well.
    EXPECT_EQ(static_cast<bool>(enc.coef[1]), c.interlaced);
    if (c.result == 1) {
      // A fatal check, because the next line dereferences the profile.
      ASSERT_NE(enc.profile, nullptr);
      EXPECT_EQ(enc.profile->compression_id, c.cid);
      EXPECT_EQ(enc.slice_buffers.size(), static_cast<size_t>(enc.mb_rows));
      EXPECT_EQ(enc.slice_q.size(), static_cast<size_t>(enc.mb_rows));
      // Two lower bounds apply together: the fixed minimum, and the largest size a row of this
      // width and bit depth can reach.
      EXPECT_GE(enc.slice_buffer_bytes, 1000000);
      EXPECT_GE(enc.slice_buffer_bytes, DNXHDEncoder::MaxSliceBytes(enc.mb_cols, c.ten_bit));
    } else {
      // A refused configuration allocates no row buffers and starts no workers.
      EXPECT_TRUE(enc.slice_buffers.empty());
      EXPECT_EQ(enc.pool.WorkerCount(), 0);
    }
  }
}

// The cases cover zero and negative sizes, sizes where adding 15 would overflow int32_t, and huge
// products: 1 << 20 by 1 << 14 is 65536 columns by 1024 rows. The interlaced 16-line case gives
// (16 + 15) / 32 = 0 rows per field.
TEST(EncoderInit, RefusesGeometriesItCannotCode) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const LowlatencyConfig cases[] = {
      Config(0, 1080, false, false),     Config(1920, 0, false, false),
      Config(-1920, 1080, false, false), Config(1920, -16, false, false),
      Config(1920, 16, true, false),  // interlaced with no row per field
      Config(kMax, 1080, false, false),  Config(16, kMax, false, false),
      Config(1 << 26, 16, false, false), Config(1 << 20, 1 << 14, false, false),
  };
  for (const LowlatencyConfig& config : cases) {
    SCOPED_TRACE(testing::Message() << config.width << "x" << config.height);
    DNXHDEncoder enc;
    EXPECT_EQ(enc.Init(&config), -2);
    EXPECT_FALSE(enc.initialised);
    EXPECT_EQ(enc.pool.WorkerCount(), 0);
  }
  // The null configuration is checked outside the loop, since the trace message there reads the
  // configuration's fields.
  DNXHDEncoder enc;
  EXPECT_EQ(enc.Init(nullptr), -2);
}

TEST(EncoderInit, WideRowsGetBuffersTheirLargestRowFits) {
  // 16384 pixels: a row's bound exceeds the 1,000,000-byte minimum.
  DNXHDEncoder enc;
  // 16384 / 16 gives the 1024 columns used below, and 16 lines make a single row, so the frame's
  // size is that row's size plus 8.
  const LowlatencyConfig config = Config(16384, 16, false, false, 0, 2);
  ASSERT_EQ(enc.Init(&config), 1);
  EXPECT_GT(DNXHDEncoder::MaxSliceBytes(1024, false), 1000000);
  EXPECT_EQ(enc.slice_buffer_bytes, DNXHDEncoder::MaxSliceBytes(1024, false));
  // Noise codes large rows; the buffer must hold them (ASan checks the rest).
  Picture pic(16384, 16, false);
  // A fixed seed makes the noise repeatable. The unsigned multiplication wraps by definition, and
  // the top byte is taken because the low bits of such a generator repeat after short periods.
  uint32_t r = 7;
  for (auto& plane : pic.planes) {
    for (uint8_t& v : plane) v = static_cast<uint8_t>((r = r * 1664525u + 1013904223u) >> 24);
  }
  // Room for one row of the largest size plus the 8 bytes that precede the rows.
  std::vector<uint8_t> out(static_cast<size_t>(enc.slice_buffer_bytes) + 8);
  const LowlatencyPicture view = pic.View();
  // No callback is set, so the test relies on rows being coded and counted even when nobody
  // receives them.
  const int result = enc.EncodeFrame(&view, out.data(), static_cast<int32_t>(out.size()));
  EXPECT_GT(result, 8);
  EXPECT_LE(result - 8, enc.slice_buffer_bytes);
}

using EncoderWorkers = ProcessorsFixture;

// Band i of n ends, exclusively, at rows * (i + 1) / n rounded down: 8 rows over 3 workers end at
// 2, 5 and 8. Requests of 0 or 1 still give two workers when processors allow, and the processor
// count caps the number. One row over two workers leaves the first band empty.
TEST_F(EncoderWorkers, CountAndBands) {
  struct Case {
    int32_t width, height;
    bool interlaced;
    int32_t requested, processors;
    std::vector<int32_t> band_end;
  };
  const Case cases[] = {
      {1920, 128, false, 0, 16, {4, 8}},
      {1920, 128, false, 1, 16, {4, 8}},
      {1920, 1080, false, 4, 16, {17, 34, 51, 68}},
      {1920, 1080, true, 4, 16, {8, 17, 25, 34}},
      {1920, 256, true, 8, 16, {2, 4, 6, 8}},  // capped at 4 up to 1080 lines
      {1920, 1088, true, 8, 16, {4, 8, 12, 17, 21, 25, 29, 34}},
      {1920, 128, false, 8, 3, {2, 5, 8}},
      {1280, 720, false, 2, 16, {22, 45}},
      {1920, 128, false, 4, 0, {8}},  // no processor reported: still one worker
      {1920, 16, false, 2, 16, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " requested " << c.requested
                                    << " processors " << c.processors);
    // This has to come before Init, which settles the worker count and the bands.
    qo::SetReportedProcessorCountForTesting(c.processors);
    DNXHDEncoder enc;
    const LowlatencyConfig config = Config(c.width, c.height, c.interlaced, false, 0, c.requested);
    ASSERT_EQ(enc.Init(&config), 1);
    EXPECT_EQ(enc.pool.WorkerCount(), static_cast<int>(c.band_end.size()));
    EXPECT_EQ(enc.band_end, c.band_end);
  }
}

// Eight threads are requested but zero processors reported, so a single worker has to produce all
// 128 / 16 = 8 rows.
TEST_F(EncoderWorkers, OneWorkerCodesEveryRow) {
  qo::SetReportedProcessorCountForTesting(0);
  auto enc = MakeEncoder(Config(1280, 128, false, false, 0, 8));
  Recorder rec;
  enc->SetOutputCallback(&Recorder::Callback, &rec);
  Picture pic(1280, 128, false);
  pic.FillDetailed(1);
  std::vector<uint8_t> out(kOutBytes);
  const LowlatencyPicture view = pic.View();
  EXPECT_GT(enc->EncodeFrame(&view, out.data(), kOutBytes), 8);
  EXPECT_EQ(rec.calls.size(), 8u);
}

// The expected order is format, plane pointers, strides, then bit depth. Cases with two faults pin
// it down: format -1 with null planes gives -1, so the format is judged first.
TEST(EncoderFrame, ChecksInOrder) {
  auto enc8 = MakeEncoder(Config(1920, 64, false, false));
  auto enc10 = MakeEncoder(Config(1920, 64, false, true));
  Recorder rec;
  enc8->SetOutputCallback(&Recorder::Callback, &rec);
  enc10->SetOutputCallback(&Recorder::Callback, &rec);
  Picture pic8(1920, 64, false), pic10(1920, 64, true);
  std::vector<uint8_t> out(kOutBytes);

  struct Case {
    const char* what;
    bool ten_bit_encoder;
    // Lambdas without captures convert to plain function pointers, which lets the table hold one
    // edit per case.
    void (*edit)(LowlatencyPicture&);
    int result;
  };
  const Case cases[] = {
      {"format 2", false, [](LowlatencyPicture& p) { p.format = 2; }, -1},
      {"format -1 with null planes", false,
       [](LowlatencyPicture& p) { p.format = -1, p.y = p.cb = p.cr = nullptr; }, -1},
      {"null y", false, [](LowlatencyPicture& p) { p.y = nullptr; }, -2},
      {"null cr", false, [](LowlatencyPicture& p) { p.cr = nullptr; }, -2},
      {"short y stride", false, [](LowlatencyPicture& p) { p.y_stride = 1919; }, -2},
      {"short cb stride", false, [](LowlatencyPicture& p) { p.cb_stride = 959; }, -2},
      {"short cr stride", false, [](LowlatencyPicture& p) { p.cr_stride = 959; }, -2},
      // Strides are checked for the picture's format before the bit depth.
      {"format 1 on 8-bit, 8-bit strides", false, [](LowlatencyPicture& p) { p.format = 1; }, -2},
      {"format 1 on 8-bit", false,
       [](LowlatencyPicture& p) {
         // These strides fit two bytes per sample, 1920 * 2 and 960 * 2, so the bit depth mismatch
         // is the only fault left to report.
         p.format = 1, p.y_stride = 3840, p.cb_stride = p.cr_stride = 1920;
       },
       -3},
      {"10-bit, half-row y stride", true, [](LowlatencyPicture& p) { p.y_stride = 1920; }, -2},
      {"10-bit, half-row cb stride", true, [](LowlatencyPicture& p) { p.cb_stride = 960; }, -2},
      {"format 0 on 10-bit", true, [](LowlatencyPicture& p) { p.format = 0; }, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The view is built anew for each case, so one case's edit does not reach the next.
    LowlatencyPicture view = c.ten_bit_encoder ? pic10.View() : pic8.View();
    c.edit(view);
    DNXHDEncoder& enc = c.ten_bit_encoder ? *enc10 : *enc8;
    // A refused picture must not shift the quantiser that the next picture starts from.
    const int32_t start_q = enc.start_q;
    EXPECT_EQ(enc.EncodeFrame(&view, out.data(), kOutBytes), c.result);
    EXPECT_EQ(enc.start_q, start_q);
  }
  // Both encoders share the recorder, so this covers the refusals of either one.
  EXPECT_TRUE(rec.calls.empty());

  // The strides the format needs are enough.
  const LowlatencyPicture view10 = pic10.View();
  EXPECT_EQ(view10.y_stride, 3840);
  EXPECT_EQ(view10.cb_stride, 1920);
  EXPECT_GT(enc10->EncodeFrame(&view10, out.data(), kOutBytes), 8);
  // 64 lines make four rows. The recorder is not cleared afterwards, so the later check for 4
  // shows that the uninitialised and null-picture calls deliver nothing.
  EXPECT_EQ(rec.calls.size(), 4u);

  // Not initialised, or Init failed: nothing is touched.
  DNXHDEncoder fresh;
  fresh.SetOutputCallback(&Recorder::Callback, &rec);
  const LowlatencyPicture view8 = pic8.View();
  EXPECT_EQ(fresh.EncodeFrame(&view8, out.data(), kOutBytes), -2);
  // A 10-bit configuration of this width with target 0 is refused with -1. EncodeFrame then
  // returns -2 although the picture itself is valid.
  const LowlatencyConfig bad = Config(1920, 64, false, true, 0);
  ASSERT_EQ(fresh.Init(&bad), -1);
  EXPECT_EQ(fresh.EncodeFrame(&view10, out.data(), kOutBytes), -2);
  EXPECT_EQ(enc8->EncodeFrame(nullptr, out.data(), kOutBytes), -2);
  EXPECT_EQ(rec.calls.size(), 4u);
}

namespace {

struct Geometry {
  int32_t width, height;
  bool interlaced, ten_bit;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Geometry. It prints, for example, 1920x1080i10.
void PrintTo(const Geometry& g, std::ostream* os) {
  *os << g.width << "x" << g.height << (g.interlaced ? "i" : "p") << (g.ten_bit ? "10" : "8");
}

class EncoderDelivery : public ::testing::TestWithParam<Geometry> {};

}  // namespace

// Every row once, in order, back to back from byte 8, with the running field
// totals; the bytes in `out` are the rows' bytes.
TEST_P(EncoderDelivery, RowsInOrder) {
  const Geometry g = GetParam();
  auto enc = MakeEncoder(Config(g.width, g.height, g.interlaced, g.ten_bit));
  Recorder rec;
  enc->SetOutputCallback(&Recorder::Callback, &rec);
  Picture pic(g.width, g.height, g.ten_bit, 32);
  pic.FillDetailed(3);
  // The fill value makes any write to the 8 bytes before the first row visible.
  std::vector<uint8_t> out(kOutBytes, 0xAB);
  const LowlatencyPicture view = pic.View();
  const int result = enc->EncodeFrame(&view, out.data(), kOutBytes);

  const int32_t rows = enc->mb_rows;
  const int fields = g.interlaced ? 2 : 1;
  EXPECT_EQ(rows, g.interlaced ? (g.height + 15) / 32 : (g.height + 15) / 16);
  // Fatal, because the loops below index the calls on the strength of this count.
  ASSERT_EQ(rec.calls.size(), static_cast<size_t>(rows * fields));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0xAB);

  int32_t offset = 8;
  int32_t totals[2] = {0, 0};
  for (size_t i = 0; i < rec.calls.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i);
    const Call& call = rec.calls[i];
    // Field 0 is delivered completely before field 1. With 34 rows per field, call 33 belongs to
    // field 0 and call 34 to field 1.
    const int f = static_cast<int>(i) / rows;
    // The current row is added before the comparison, since the reported totals include it. During
    // field 0 the second total has to stay 0.
    totals[f] += call.size;
    EXPECT_EQ(call.offset, offset);
    // A row takes at least 62 bytes for each started group of eight columns: 120 columns make 15
    // groups and 930 bytes, 62 columns make 8 groups and 496 bytes.
    EXPECT_GE(call.size, 62 * ((enc->mb_cols + 7) / 8));
    // The flag marks the end of the picture, so the last row of field 0 in an interlaced picture
    // must not carry it.
    EXPECT_EQ(call.last, i + 1 == rec.calls.size());
    EXPECT_EQ(call.field_bytes[0], totals[0]);
    EXPECT_EQ(call.field_bytes[1], totals[1]);
    // The count is 2 even for progressive pictures, whose second total is 0.
    EXPECT_EQ(call.field_count, 2);
    offset += call.size;
  }
  EXPECT_EQ(result, 8 + totals[0] + totals[1]);
  if (!g.interlaced) {
    EXPECT_EQ(totals[1], 0);
  }

  // The row buffers hold the last field's rows: the tail of `out`.
  const size_t first = rec.calls.size() - static_cast<size_t>(rows);
  for (int32_t s = 0; s < rows; ++s) {
    const Call& call = rec.calls[first + static_cast<size_t>(s)];
    // Fatal, so that the memcmp below does not run with a length that disagrees with the buffer's
    // own row size.
    ASSERT_EQ(call.size, enc->slice_bytes[static_cast<size_t>(s)]);
    EXPECT_EQ(
        std::memcmp(out.data() + call.offset, enc->slice_buffers[static_cast<size_t>(s)].get(),
                    static_cast<size_t>(call.size)),
        0)
        << "row " << s;
  }
  // Every ready flag is clear again.
  for (const auto& signal : enc->slice_signals) EXPECT_FALSE(signal->ready);
}

// 1080 and 300 lines are not multiples of 16: 1095 / 16 gives 68 rows and 315 / 16 gives 19, so
// the last row reaches below the picture. Width rounds down instead, with 1000 / 16 = 62.
INSTANTIATE_TEST_SUITE_P(Geometries, EncoderDelivery,
                         ::testing::Values(Geometry{1920, 1080, false, false},
                                           Geometry{1920, 1080, true, true},
                                           Geometry{3840, 2160, false, true},
                                           Geometry{1280, 720, false, false},
                                           Geometry{1000, 300, false, false},  // 62 columns
                                           Geometry{1920, 16, false, false},   // one row
                                           Geometry{1920, 32, true, false}));  // one per field

// EncodeFrame returns the full coded size whatever the capacity, while delivery stops before the
// first row that does not fit whole. Callers can therefore detect a short buffer by comparing the
// result with the capacity.
TEST(EncoderFrame, CapacityRule) {
  const LowlatencyConfig config = Config(1920, 128, false, false);
  Picture pic(1920, 128, false);
  pic.FillDetailed(5);
  const LowlatencyPicture view = pic.View();

  Recorder full;
  std::vector<uint8_t> reference(kOutBytes);
  int expected = 0;
  {
    auto enc = MakeEncoder(config);
    enc->SetOutputCallback(&Recorder::Callback, &full);
    expected = enc->EncodeFrame(&view, reference.data(), kOutBytes);
  }
  ASSERT_EQ(full.calls.size(), 8u);
  const int32_t row0 = full.calls[0].size, row1 = full.calls[1].size;

  // The capacities sit on both sides of a row's end: 8 + row0 - 1 is one byte short and delivers
  // nothing, 8 + row0 delivers one row.
  struct Case {
    int32_t capacity;
    size_t delivered;
  };
  const Case cases[] = {
      {8 + row0 - 1, 0},
      {8 + row0, 1},
      {8 + row0 + row1 - 1, 1},
      {8 + row0 + row1, 2},
      {expected - 1, 7},
      {expected, 8},
      {0, 0},
      {-1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
    // A new encoder for each case, because every coded picture moves the start quantiser and could
    // change the row sizes the capacities are built from.
    auto enc = MakeEncoder(config);
    Recorder rec;
    enc->SetOutputCallback(&Recorder::Callback, &rec);
    // The buffer has its full size whatever capacity is claimed, so a write beyond the claimed
    // limit lands in zeroed memory and is found below.
    std::vector<uint8_t> out(kOutBytes, 0);
    EXPECT_EQ(enc->EncodeFrame(&view, out.data(), c.capacity), expected);
    ASSERT_EQ(rec.calls.size(), c.delivered);
    for (size_t i = 0; i < c.delivered; ++i) {
      EXPECT_EQ(rec.calls[i].offset, full.calls[i].offset);
      // A picture cut short ends without the last flag: with expected - 1 bytes, seven calls
      // arrive and none is marked last.
      EXPECT_EQ(rec.calls[i].last, full.calls[i].last);
    }
    // Nothing beyond the delivered rows is written.
    const int32_t end = c.delivered == 0 ? 8 : rec.calls.back().offset + rec.calls.back().size;
    EXPECT_EQ(std::memcmp(out.data() + 8, reference.data() + 8, static_cast<size_t>(end - 8)), 0);
    for (size_t i = static_cast<size_t>(end); i < static_cast<size_t>(expected); ++i) {
      ASSERT_EQ(out[i], 0) << "byte " << i;
    }
  }

  // No callback, or no output buffer: everything is coded and counted.
  auto enc = MakeEncoder(config);
  std::vector<uint8_t> out(kOutBytes, 0);
  EXPECT_EQ(enc->EncodeFrame(&view, out.data(), kOutBytes), expected);
  // Without a callback the rows are not copied to the output, so the zero fill remains where row 0
  // would begin.
  EXPECT_EQ(out[8], 0);
  Recorder rec;
  auto enc2 = MakeEncoder(config);
  enc2->SetOutputCallback(&Recorder::Callback, &rec);
  // A null output buffer suppresses the callback as well, but the returned size is unchanged.
  EXPECT_EQ(enc2->EncodeFrame(&view, nullptr, kOutBytes), expected);
  EXPECT_TRUE(rec.calls.empty());
}

// After each picture the start quantiser must equal the rounded-down mean of the row quantisers,
// and the next picture's bands must begin with it.
TEST(EncoderFrame, StartQuantiserIsTheMeanOfTheRows) {
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
    // A small budget drives the quantiser up, so the mean moves.
    auto enc = MakeEncoder(Config(1920, 512, interlaced, false, 140000));
    Picture pic(1920, 512, false);
    pic.FillDetailed(9);
    const LowlatencyPicture view = pic.View();
    std::vector<uint8_t> out(kOutBytes);
    int32_t start = enc->start_q;
    EXPECT_EQ(start, 3);
    for (int frame = 0; frame < 2; ++frame) {
      ASSERT_GT(enc->EncodeFrame(&view, out.data(), kOutBytes), 8);
      // Progressive: each band's first row is coded with the start value. (A
      // field 1 starts from field 0's mean, which is no longer visible.)
      if (!interlaced) {
        for (size_t i = 0; i < enc->band_end.size(); ++i) {
          // Band ends are exclusive, so a band starts at the end of the one before it, and band 0
          // at row 0.
          const int32_t first = i == 0 ? 0 : enc->band_end[i - 1];
          EXPECT_EQ(enc->slice_q[static_cast<size_t>(first)], start) << "band " << i;
        }
      }
      int64_t sum = 0;
      for (int32_t q : enc->slice_q) {
        EXPECT_GE(q, 0);
        EXPECT_LE(q, 63);
        sum += q;
      }
      // There is one entry per row of a field, so the divisor for interlaced pictures is 527 / 32
      // = 16 rows and the values are those of the last field coded.
      EXPECT_EQ(enc->start_q, static_cast<int32_t>(sum / enc->mb_rows));
      start = enc->start_q;
    }
    // Guards against an empty test: had the mean stayed at the initial 3, the checks above could
    // pass without the value being updated.
    EXPECT_GT(start, 3);
  }
}

TEST(EncoderFrame, SameOutputAcrossRunsAndKernels) {
  struct Run {
    std::vector<uint8_t> out;
    int result;
  };
  const auto encode = [](const Geometry& g, bool scalar) {
    // The mask is lowered only around MakeEncoder, because the encoder picks its kernels during
    // setup. It is restored before encoding, so later encoders are not limited to scalar code.
    qo::SetCpuFlagsMask(scalar ? 0u : ~0u);
    auto enc = MakeEncoder(Config(g.width, g.height, g.interlaced, g.ten_bit));
    qo::SetCpuFlagsMask(~0u);
    Picture pic(g.width, g.height, g.ten_bit);
    pic.FillDetailed(11);
    const LowlatencyPicture view = pic.View();
    Run run{std::vector<uint8_t>(kOutBytes), 0};
    // Two pictures: the second starts from the first one's mean quantiser.
    for (int frame = 0; frame < 2; ++frame) {
      run.result = enc->EncodeFrame(&view, run.out.data(), kOutBytes);
    }
    return run;
  };
  for (const Geometry& g : {Geometry{1920, 256, false, false}, Geometry{1920, 256, true, true}}) {
    SCOPED_TRACE(testing::Message() << g.width << "x" << g.height);
    // Comparing a with b exposes dependence on worker timing, and a with c any difference between
    // the scalar kernels and those chosen with all flags allowed.
    const Run a = encode(g, false), b = encode(g, false), c = encode(g, true);
    ASSERT_GT(a.result, 8);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.result, c.result);
    EXPECT_TRUE(a.out == b.out);
    EXPECT_TRUE(a.out == c.out);
  }
}

// 256 interlaced lines give 271 / 32 = 8 rows per field, so throwing at 0 and 5 hits field 0 and
// throwing at 12 hits row 4 of field 1.
TEST(EncoderFrame, ThrowingCallbackLeavesTheEncoderUsable) {
  const LowlatencyConfig config = Config(1920, 256, true, false);  // 2 x 8 rows
  Picture pic(1920, 256, false);
  pic.FillDetailed(13);
  const LowlatencyPicture view = pic.View();
  const FreshRun fresh = CodeOnFreshEncoder(config, view, kOutBytes);
  std::vector<uint8_t> out(kOutBytes);

  for (const int throw_at : {0, 5, 12}) {
    SCOPED_TRACE(testing::Message() << "throws at call " << throw_at);
    auto enc = MakeEncoder(config);
    Recorder rec;
    rec.throw_at = throw_at;
    enc->SetOutputCallback(&Recorder::Callback, &rec);
    // The callback's exception reaches the caller of EncodeFrame with its type intact.
    EXPECT_THROW(enc->EncodeFrame(&view, out.data(), kOutBytes), std::runtime_error);
    EXPECT_EQ(rec.calls.size(), static_cast<size_t>(throw_at + 1));
    // Rows that were finished but not delivered must have their flags cleared too, or the next
    // picture could take an old row for a new one.
    for (const auto& signal : enc->slice_signals) EXPECT_FALSE(signal->ready);
    // The aborted picture leaves no trace: the next one codes as on a fresh
    // encoder.
    rec.throw_at = -1;
    // Clearing also restarts the call index, which is derived from the size of the list.
    rec.calls.clear();
    // Equal size and bytes also require the start quantiser to be back at its value from before
    // the aborted picture, not a mean of partly coded rows.
    EXPECT_EQ(enc->EncodeFrame(&view, out.data(), kOutBytes), fresh.result);
    EXPECT_EQ(rec.calls.size(), 16u);
    EXPECT_TRUE(out == fresh.out);
  }
}

// A band task that fails (here: its level-mask kernel throws at the n-th
// call, on whichever worker makes it) fails the picture instead of leaving
// the calling thread waiting for its rows; the encoder stays usable.
namespace {

using qo_test::g_mask_calls_before_throw;

// Unlike an exception from the callback, one from a worker is turned into a negative result. Both
// scan types have 16 rows in total here, as one field of 16 or two of 8.
TEST(EncoderFrame, FailedBandFailsThePicture) {
  for (const bool interlaced : {false, true}) {
    const LowlatencyConfig config = Config(1920, 256, interlaced, false);
    Picture pic(1920, 256, false);
    pic.FillDetailed(17);
    const LowlatencyPicture view = pic.View();
    // The reference comes from an encoder without the injected kernels, so it also shows that
    // these do not change the output while they are not throwing.
    const FreshRun fresh = CodeOnFreshEncoder(config, view, kOutBytes);
    std::vector<uint8_t> out(kOutBytes);

    // Calls 0 and 3: a band's first and a later group; 40 and 200: the
    // second field's bands or, progressive, near the end.
    for (const int throw_at : {0, 3, 40, 200}) {
      SCOPED_TRACE(testing::Message() << (interlaced ? "interlaced" : "progressive")
                                      << ", throws at call " << throw_at);
      auto enc = MakeEncoder(config);
      Recorder rec;
      enc->SetOutputCallback(&Recorder::Callback, &rec);
      // Injection follows Init, which would otherwise choose the kernels afterwards, and the
      // counter is set last, just before the picture that should fail.
      qo_test::InjectFailingMasks(*enc);
      g_mask_calls_before_throw = throw_at;
      const int result = enc->EncodeFrame(&view, out.data(), kOutBytes);
      // A counter below -1 shows that the throwing call was reached. It has to be read before the
      // next line resets it.
      const bool thrown = g_mask_calls_before_throw < -1;
      g_mask_calls_before_throw = -1;  // never again
      // Without the throw the picture succeeds, so the failure checks below would not apply.
      if (!thrown) continue;           // fewer calls than that in this geometry
      EXPECT_LT(result, 0);
      EXPECT_LT(rec.calls.size(), fresh.rows);
      for (const auto& signal : enc->slice_signals) EXPECT_FALSE(signal->ready);
      // The failed picture leaves no trace: the next one codes as on a fresh
      // encoder.
      rec.calls.clear();
      // The same encoder still holds the injected kernels, now disarmed, and its workers must have
      // survived the failed task to code this picture.
      EXPECT_EQ(enc->EncodeFrame(&view, out.data(), kOutBytes), fresh.result);
      EXPECT_EQ(rec.calls.size(), fresh.rows);
      EXPECT_TRUE(out == fresh.out);
    }
  }
}

}  // namespace
