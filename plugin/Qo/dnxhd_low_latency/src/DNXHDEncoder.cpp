#include "DNXHDEncoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "bit_depth.h"
#include "cpu.h"
#include "enc_bit_writer.h"
#include "enc_picture.h"
#include "enc_rate_control.h"
#include "macroblock.h"
#include "process_utils.h"
#include "saturate.h"
#include "worker_count.h"

namespace {

constexpr int32_t kMinSliceBufferBytes = 1000000;
// Everything Init allocates (coefficient, level and row buffers) stays below
// this; larger geometries are refused rather than attempted.
constexpr int64_t kMaxInitBytes = int64_t{1} << 32;
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Checks that the sizes Init and the coders derive from the geometry fit the
// 32-bit arithmetic that computes them. On success *row_buffer_bytes is the
// size of each row buffer.
bool GeometryFits(int32_t width, int32_t mb_rows, int32_t mb_cols, bool interlaced, bool ten_bit,
                  int32_t* row_buffer_bytes) {
  if (width < 1 || mb_rows < 1) return false;
  const int64_t fields = interlaced ? 2 : 1;
  // One coefficient or level buffer: MbRowStart(width, mb_rows) int16 values,
  // indexed by the coders with 32-bit element offsets. Its bytes,
  // row_bytes * mb_rows, exceed INT32_MAX exactly when row_bytes exceeds
  // INT32_MAX / mb_rows (rounded down), so the check itself cannot overflow.
  const int64_t coef_row_bytes = MbRowStart(width, 1) * int64_t{sizeof(int16_t)};
  if (coef_row_bytes > kInt32Max / mb_rows) return false;
  const int64_t coef_bytes = coef_row_bytes * mb_rows;
  // Saturates at INT32_MAX, which the checks below refuse.
  const int32_t max_row = DNXHDEncoder::MaxSliceBytes(mb_cols, ten_bit);
  // A row's bits, and offsets, field totals and the frame result, are int32:
  // every row of the frame at its largest must still fit behind the 8-byte gap.
  if (int64_t{max_row} * 8 > kInt32Max) return false;
  if (8 + fields * mb_rows * int64_t{max_row} > kInt32Max) return false;
  const int32_t row_bytes = std::max(kMinSliceBufferBytes, max_row);
  const int64_t total = 2 * fields * coef_bytes + int64_t{mb_rows} * row_bytes;
  if (total > kMaxInitBytes) return false;
  *row_buffer_bytes = row_bytes;
  return true;
}

// Ends a picture whose delivery failed: lets the queued bands finish, so that
// no worker reads the caller's planes or writes a row once the exception has
// left, clears every ready flag and restores the start quantiser, so that the
// next picture codes as if this one had not been given.
void AbandonPicture(DNXHDEncoder& enc, int32_t start_q) {
  enc.pool.WaitIdle();
  enc.start_q = start_q;
  for (const auto& signal : enc.slice_signals) {
    const std::lock_guard<qo::Mutex> lock(signal->mutex);
    signal->ready = false;
  }
}

// Publishes a row to the calling thread: its bytes, size and index are
// stored before.
void MarkRowReady(SliceSignal& signal) {
  const std::lock_guard<qo::Mutex> lock(signal.mutex);
  signal.ready = true;
  signal.cv.notify_one();
}

// EncodeFrame's result for a picture whose band failed.
constexpr int kBandFailed = -4;

int32_t BandRows(const DNXHDEncoder& enc, int32_t band) {
  const size_t i = static_cast<size_t>(band);
  return enc.band_end[i] - (i == 0 ? 0 : enc.band_end[i - 1]);
}

int EncodeFields(DNXHDEncoder& enc, const LowlatencyPicture& picture, int32_t field_count,
                 uint8_t* out, int32_t capacity) {
  // A missing output buffer has room for nothing: rows are coded and counted
  // but not delivered.
  if (out == nullptr) capacity = 0;
  const int32_t start_q = enc.start_q;
  int32_t offset = 8;
  int32_t field_bytes[2] = {0, 0};
  const int32_t bands = static_cast<int32_t>(enc.band_end.size());
  // The frame limit binds only where every row at the top index fits it, so
  // that each band's share holds its rows at the top index.
  const int64_t room = int64_t{enc.frame_limit_bytes} - 8;
  const bool limited =
      TopIndexFrameBytes(enc.width, enc.height, enc.interlaced, enc.ten_bit) <= room;
  for (int32_t f = 0; f < field_count; ++f) {
    // What the earlier field left is shared by the rows still to come.
    const int64_t left = room - field_bytes[0] - field_bytes[1];
    const int64_t rows_left = int64_t{field_count - f} * enc.mb_rows;
    try {
      for (int32_t i = 0; i < bands; ++i) {
        const int64_t budget = limited ? left * BandRows(enc, i) / rows_left : kNoBandBudget;
        if (field_count == 2) {
          enc.pool.Enqueue(
              [&enc, picture, i, f, budget] { enc.EncodeFieldSliceBand(picture, i, f, budget); });
        } else {
          enc.pool.Enqueue([&enc, picture, i, budget] { enc.EncodeSliceBand(picture, i, budget); });
        }
      }
      for (int32_t s = 0; s < enc.mb_rows; ++s) {
        SliceSignal& signal = *enc.slice_signals[static_cast<size_t>(s)];
        {
          std::unique_lock<qo::Mutex> lock(signal.mutex);
          signal.cv.wait(lock, [&signal] { return signal.ready; });
          signal.ready = false;
        }
        const int32_t size = enc.slice_bytes[static_cast<size_t>(s)];
        if (size < 0) {
          // Its band failed: nothing more of the picture is delivered.
          AbandonPicture(enc, start_q);
          return kBandFailed;
        }
        field_bytes[f] += size;
        const bool last = f == field_count - 1 && s == enc.mb_rows - 1;
        if (enc.output_callback != nullptr && int64_t{offset} + size <= capacity) {
          std::memcpy(out + offset, enc.slice_buffers[static_cast<size_t>(s)].get(),
                      static_cast<size_t>(size));
          enc.output_callback(out, offset, size, enc.output_user, last, field_bytes, 2);
        }
        offset = last ? 8 : offset + size;
      }
    } catch (...) {
      // A throwing callback or a failed Enqueue.
      AbandonPicture(enc, start_q);
      throw;
    }
    int64_t q_sum = 0;
    for (int32_t s = 0; s < enc.mb_rows; ++s) q_sum += enc.slice_q[static_cast<size_t>(s)];
    enc.start_q = static_cast<int32_t>(q_sum / enc.mb_rows);
  }
  return 8 + field_bytes[0] + field_bytes[1];
}

}  // namespace

int64_t TopIndexFrameBytes(int32_t width, int32_t height, bool interlaced, bool ten_bit) {
  if (width < 1 || height < 1) return 0;
  const int64_t rows = FrameMbRows(height);
  const int64_t coded_rows = interlaced ? rows / 2 * 2 : rows;
  return coded_rows * DNXHDEncoder::TopIndexSliceBytes(width / 16, ten_bit);
}

KexLowlatencyEncoder* CreateDNXHDEncoder() { return new (std::nothrow) DNXHDEncoder(); }

DNXHDEncoder::DNXHDEncoder() : dsp(SelectKernels(qo::EffectiveCpuFlags())) {
  InitStaticDctMatrix();
}

void DNXHDEncoder::InitStaticDctMatrix() {}

// `pool` is the last member, so it is destroyed first: its workers are joined
// before any buffer or table they read goes away.
DNXHDEncoder::~DNXHDEncoder() = default;

int DNXHDEncoder::Init(const LowlatencyConfig* config) {
  if (config == nullptr) return -2;
  initialised = false;
  // Tasks of empty bands may still be finishing from the last picture; they
  // read band_end, which is rebuilt below.
  if (pool.WorkerCount() > 0) pool.WaitIdle();

  width = config->width;
  height = config->height;
  interlaced = config->interlaced;
  const int64_t rows = FrameMbRows(height);
  mb_rows = static_cast<int32_t>(interlaced ? rows / 2 : rows);
  mb_cols = width / 16;
  ten_bit = config->ten_bit;
  target_frame_bytes = config->target_frame_bytes;
  start_q = width > 1920 ? 7 : 3;
  if (ten_bit) start_q += 4;

  int32_t row_buffer_bytes = 0;
  if (height < 1 ||
      !GeometryFits(width, mb_rows, mb_cols, interlaced, ten_bit, &row_buffer_bytes)) {
    return -2;
  }

  AllocCoefBuffers();

  const int32_t compression_id = ChooseCompressionId(interlaced, width, ten_bit);
  if (!interlaced && (width == 1920 || width == 3840)) {
    if (ten_bit && target_frame_bytes <= 0) return -1;
    if (!ten_bit && target_frame_bytes == 0) target_frame_bytes = 500000;
  }
  if (compression_id == 0) return -2;
  if (interlaced && !InterlacedHeightFits(height)) return -2;

  InitCidTables(compression_id);
  slice_buffer_bytes = row_buffer_bytes;
  top_slice_bytes = TopIndexSliceBytes(mb_cols, ten_bit);
  AllocSliceBuffers();

  const int32_t workers = PoolWorkerCount(
      config->thread_count, qo::ReportedProcessorCount(),
      interlaced && height <= kSmallInterlacedHeight ? kSmallInterlacedWorkers : INT32_MAX);
  pool.Start(workers);

  band_end.assign(static_cast<size_t>(workers), 0);
  for (int32_t i = 1; i <= workers; ++i) {
    band_end[static_cast<size_t>(i - 1)] = static_cast<int32_t>((int64_t{i} * mb_rows) / workers);
  }
  initialised = true;
  return 1;
}

void DNXHDEncoder::SetOutputCallback(EncoderOutputCallback callback, void* user) {
  output_callback = callback;
  output_user = user;
}

int DNXHDEncoder::EncodeFrame(const LowlatencyPicture* picture, uint8_t* out, int32_t capacity) {
  if (!initialised) return -2;
  if (const int refused = CheckEncoderPicture(picture, width, ten_bit); refused != 0)
    return refused;
  return interlaced ? EncodeInterlacedFrame(picture, out, capacity)
                    : EncodeProgressiveFrame(picture, out, capacity);
}

// Both take a picture that EncodeFrame has checked; called on their own, they
// refuse only what would reach memory that does not exist.
int DNXHDEncoder::EncodeInterlacedFrame(const LowlatencyPicture* picture, uint8_t* out,
                                        int32_t capacity) {
  if (!initialised || !interlaced || picture == nullptr) return -2;
  return EncodeFields(*this, *picture, 2, out, capacity);
}

int DNXHDEncoder::EncodeProgressiveFrame(const LowlatencyPicture* picture, uint8_t* out,
                                         int32_t capacity) {
  if (!initialised || interlaced || picture == nullptr) return -2;
  return EncodeFields(*this, *picture, 1, out, capacity);
}

void DNXHDEncoder::EncodeFieldSliceBand(const LowlatencyPicture& picture, int32_t band,
                                        int32_t field, int64_t budget) {
  const int32_t first = band == 0 ? 0 : band_end[static_cast<size_t>(band - 1)];
  const int32_t end = band_end[static_cast<size_t>(band)];
  if (first >= end) return;
  int32_t s = first;
  try {
    RateControl rc;
    rc.Init(width, height, target_frame_bytes, SampleBits(ten_bit), start_q);
    int64_t used = 0;    // the band's bytes so far
    bool paced = false;  // a row of the band has come to the budget
    for (; s < end; ++s) {
      const size_t row = static_cast<size_t>(s);
      // TransformSlice, then EncodeSliceRow with quantisation, in one pass
      // (the index does not depend on the row's coefficients).
      int32_t q = std::min(rc.q, 63);
      BitWriter writer(slice_buffers[row].get());
      int32_t bytes = TransformAndEncodeSliceRow(writer, picture, field, s,
                                                 qscale_table[static_cast<size_t>(q)], q);
      // What the budget holds beyond this row and the later ones at their
      // top-index size. (With no budget it is near INT64_MAX; the sums stay
      // far from overflow.)
      const int64_t rows_left = end - s;
      const int64_t slack = budget - used - rows_left * top_slice_bytes;
      const int64_t over = int64_t{bytes} - top_slice_bytes;
      if (over > slack || (paced && over > slack / rows_left)) {
        paced = true;
        q = RecodeSliceWithin(picture, field, s, q, top_slice_bytes + slack / rows_left, &bytes);
        // The controller goes on from the index the row took.
        rc.q = std::max(rc.q, q);
      }
      used += bytes;
      slice_q[row] = q;
      // Init keeps a row's bits within int32; the band's summed error is held
      // there too, saturating (only an absurd target could reach the limit).
      const int32_t bits = bytes * 8;
      rc.bits_delta = bits - rc.last_bits;
      rc.last_bits = bits;
      rc.acc_error = SaturateToInt32(int64_t{rc.acc_error} + bits - rc.target_bits);
      rc.Update(width);
      slice_bytes[row] = bytes;
      MarkRowReady(*slice_signals[row]);
    }
  } catch (...) {
    // The rows not yet coded are handed over as failed (size -1), so that the
    // calling thread, waiting for them, wakes and fails the picture; the pool
    // logs the exception.
    for (; s < end; ++s) {
      slice_bytes[static_cast<size_t>(s)] = -1;
      MarkRowReady(*slice_signals[static_cast<size_t>(s)]);
    }
    throw;
  }
}

void DNXHDEncoder::EncodeSliceBand(const LowlatencyPicture& picture, int32_t band, int64_t budget) {
  EncodeFieldSliceBand(picture, band, 0, budget);
}

int32_t DNXHDEncoder::RecodeSliceWithin(const LowlatencyPicture& picture, int32_t field,
                                        int32_t slice, int32_t q, int64_t limit, int32_t* bytes) {
  // The coefficients once, then a binary search over the indices: sizes fall
  // as the index grows, nearly always; where they do not, the index found
  // still fits. 63 fits without trying, as no row at 63 passes
  // top_slice_bytes, which limit is never below.
  TransformSlice(picture, field, slice);
  uint8_t* const buffer = slice_buffers[static_cast<size_t>(slice)].get();
  const auto code = [&](int32_t index) {
    BitWriter writer(buffer);
    return EncodeSliceRow(writer, field, slice, qscale_table[static_cast<size_t>(index)], index,
                          true);
  };
  int32_t lo = std::min(q + 1, 63);
  int32_t hi = 63;
  int32_t coded = -1;  // the index whose row is in the buffer
  int32_t size = 0;
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    size = code(mid);
    coded = mid;
    if (size <= limit) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (coded != hi) size = code(hi);
  *bytes = size;
  return hi;
}

void DNXHDEncoder::AllocCoefBuffers() {
  FreeCoefBuffers();
  const auto count = static_cast<size_t>(MbRowStart(width, mb_rows));
  // Only the analysis passes use these: zeroed pages cost no memory until then.
  coef[0] = qo::MakeZeroed<int16_t>(count);
  levels[0] = qo::MakeZeroed<int16_t>(count);
  if (interlaced) {
    coef[1] = qo::MakeZeroed<int16_t>(count);
    levels[1] = qo::MakeZeroed<int16_t>(count);
  }
}

void DNXHDEncoder::FreeCoefBuffers() {
  auto levels1 = std::move(levels[1]);
  auto levels0 = std::move(levels[0]);
  auto coef1 = std::move(coef[1]);
  auto coef0 = std::move(coef[0]);
  levels1.reset();
  levels0.reset();
  coef1.reset();
  coef0.reset();
}

void DNXHDEncoder::AllocSliceBuffers() {
  const size_t rows = static_cast<size_t>(mb_rows);
  slice_bytes.resize(rows);
  slice_buffers.resize(rows);
  slice_signals.resize(rows);
  slice_activity.resize(rows);
  slice_q.resize(rows);
  for (size_t s = 0; s < rows; ++s) {
    slice_bytes[s] = 0;
    // Zeroed pages: a row commits only the memory its coded bytes take.
    slice_buffers[s] = qo::MakeZeroed<uint8_t>(static_cast<size_t>(slice_buffer_bytes));
    slice_signals[s] = std::make_unique<SliceSignal>();
    slice_activity[s] = 0;
    slice_q[s] = 0;
  }
}
