// The decoder's frame pipeline: rows are copied into the compressed-frame
// buffer and decoded on the pool as they arrive; the frame's last row waits
// for the pool and hands the picture to the output callback.

#include "DNXHDDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bit_depth.h"
#include "cid_table_sizes.h"
#include "cpu.h"
#include "dec_bit_reader.h"
#include "diagnostics.h"
#include "host_log.h"
#include "logger.h"
#include "process_utils.h"
#include "worker_count.h"

namespace {

// Messages of DecodeSliceWithIdx. The line numbers are part of the texts.
constexpr char kInvalidIndexMessage[] =
    "DNXHDDecoder::DecodeSliceWithIdx slice_idx Invalid slice_idx:{}" QO_SOURCE_SUFFIX(284) "\n";
constexpr char kDisorderMessage[] =
    "DNXHDDecoder::DecodeSliceWithIdx Disorder pre_slice_idx :{} slice_idx:{}" QO_SOURCE_SUFFIX(
        292) "\n";
constexpr char kSizeMessage[] =
    "DNXHDDecoder::DecodeSliceWithIdx slice size too bigger slice_enc_size:{} "
    "slice_idx:{}" QO_SOURCE_SUFFIX(306) "\n";

bool BuildTable(OwnedVlc& table, uint32_t root_bits, int32_t count, const void* lengths,
                const void* codes, int32_t code_size) {
  ReleaseVlcTable(table.get());
  return MakeVlcTable(table.get(), static_cast<int32_t>(root_bits), count, lengths, 1, 1, codes,
                      code_size, code_size, nullptr, 0, 0, 0) == 0;
}

}  // namespace

KexLowlatencyDecoder* CreateDNXHDDecoder() { return new (std::nothrow) DNXHDDecoder(); }

DNXHDDecoder::DNXHDDecoder() : dsp(SelectKernels(qo::EffectiveCpuFlags())) {
  dequant_index.fill(-1);
  InitDctMatrix();
}

// The pool, declared last, goes first: its workers stop before anything they
// read is released.
DNXHDDecoder::~DNXHDDecoder() = default;

int DNXHDDecoder::Init(const LowlatencyConfig* config) {
  // Nothing queued may outlive the buffers and tables replaced below.
  pool.CancelPending();
  initialised = false;
  ac_fast.clear();  // rebuilt once the new tables passed their checks
  run_fast.clear();
  ac_combo.clear();

  width = config->width;
  height = config->height;
  interlaced = config->interlaced;
  const auto rows = static_cast<int32_t>(FrameMbRows(height));
  mb_rows = interlaced ? rows >> 1 : rows;
  mb_cols = width / mb_size;
  ten_bit = config->ten_bit;

  const int32_t compression_id = ChooseCompressionId(interlaced, width, ten_bit);
  if (compression_id == 0) return -2;
  // Geometries the picture buffer and the row placement cannot serve. The
  // picture's bytes, k * width * height, exceed INT32_MAX exactly when
  // k * width exceeds INT32_MAX / height (rounded down): no product overflows.
  if (width <= 0 || height <= 0 || mb_rows < 1) return -2;
  if (int64_t{2} * SampleBytes(ten_bit) * width > INT32_MAX / height) return -2;
  if (interlaced && !InterlacedHeightFits(height)) return -2;

  InitDequantTables(compression_id);
  AllocBuffers();
  profile = FindCidProfile(compression_id);
  if (profile == nullptr || profile->level_high_bits < 1 ||
      profile->level_high_bits > static_cast<int32_t>(kMaxLevelHighBits) ||
      profile->eob_symbol < 0 || profile->eob_symbol >= kAcCodeCount)
    return -2;

  const int32_t dc_count = DcCategoryCount(ten_bit);
  const bool built =
      BuildTable(ac_vlc, kAcRootBits, kAcCodeCount, profile->ac_lengths, profile->ac_codes, 2) &&
      BuildTable(dc_vlc, kDcRootBits, dc_count, profile->dc_lengths, profile->dc_codes, 1) &&
      BuildTable(run_vlc, kRunRootBits, kRunCodeCount, profile->run_lengths, profile->run_codes, 2);
  if (!built || !IsReadableVlc(ac_vlc.vlc, kAcRootBits, kMaxCodeBits, kAcCodeCount) ||
      !IsReadableVlc(dc_vlc.vlc, kDcRootBits, kMaxDcCodeBits, dc_count) ||
      !IsReadableVlc(run_vlc.vlc, kRunRootBits, kMaxCodeBits, kRunCodeCount))
    return -2;
  BuildFastTables();

  pre_slice_idx = -1;
  slices_per_frame = interlaced ? 2 * mb_rows : mb_rows;

  pool.Start(PoolWorkerCount(config->thread_count, qo::ReportedProcessorCount()));

  initialised = true;
  return 1;
}

int DNXHDDecoder::DecodeSliceWithIdx(const uint8_t* data, int32_t slice_enc_size,
                                     int32_t slice_idx) {
  // A decoder without a successful Init has no rows: every index is invalid.
  const int32_t slices = initialised ? slices_per_frame : 0;
  if (slice_idx < 0 || slice_idx >= slices) {
    LogFormatted<int>(3, kInvalidIndexMessage, slice_idx);
    return 1;
  }
  if (slice_idx != (pre_slice_idx + 1) % slices) {
    Logger::Log<int, int>(LogLevel::Error, kDisorderMessage, pre_slice_idx, slice_idx);
    // Out of order, the row may be one that is still queued or decoding (a
    // repeated index): let those finish, so that two workers never write the
    // same lines.
    pool.WaitIdle();
  }
  cur_slice_idx = slice_idx;
  pre_slice_idx = slice_idx;

  int result = 1;
  const int64_t end = int64_t{frame_buffer_offset} + slice_enc_size;
  const bool refused =
      slice_enc_size < 0 || end >= frame_buffer_capacity || (data == nullptr && slice_enc_size > 0);
  if (refused) {
    Logger::Log<int, int>(LogLevel::Error, kSizeMessage, slice_enc_size, slice_idx);
    result = -2;
    // Whatever the reason, the offset goes to the buffer's end, so the frame's
    // later rows are refused too and a frame missing this row is never
    // delivered (an oversized row ends there anyway; a negative size or a
    // null row would otherwise leave the rest of the frame to be decoded).
    frame_buffer_offset = frame_buffer_capacity;
  } else {
    uint8_t* row = frame_buffer.get() + frame_buffer_offset;
    if (slice_enc_size > 0) std::memcpy(row, data, static_cast<size_t>(slice_enc_size));
    result = DecodeSlice(row, slice_enc_size, nullptr);
    frame_buffer_offset += slice_enc_size;
  }

  if (slice_idx == slices - 1) {
    // A refused last row skipped the frame-end wait: rows of this frame may
    // still be reading the buffer that the next frame starts to overwrite.
    if (refused) pool.WaitIdle();
    frame_buffer_offset = 0;
  }
  return result;
}

int DNXHDDecoder::DecodeSlice(const uint8_t* data, int32_t size, const LowlatencyPicture* target) {
  if (!initialised) return -1;  // no buffers, no workers, no tables

  int32_t field = 0;
  int32_t row = cur_slice_idx;
  if (interlaced) {
    field = cur_slice_idx / mb_rows != 0 ? 1 : 0;
    row = cur_slice_idx % mb_rows;
  }

  const int32_t b = SampleBytes(ten_bit);
  const int32_t luma_bytes = width * b;
  const int32_t chroma_bytes = ten_bit ? width : width >> 1;
  const int32_t lines = interlaced ? 2 : 1;
  // Steps are int32: a stride whose field step does not fit cannot be served.
  const auto fits = [&](int32_t stride, int32_t least) {
    return stride >= least && int64_t{stride} * lines <= INT32_MAX;
  };
  const bool usable = target != nullptr && target->y != nullptr && target->cb != nullptr &&
                      target->cr != nullptr && fits(target->y_stride, luma_bytes) &&
                      fits(target->cb_stride, (width >> 1) * b) &&
                      fits(target->cr_stride, (width >> 1) * b);

  uint8_t* own_y = picture_buffer.get();
  uint8_t* own_cb = own_y + static_cast<ptrdiff_t>(luma_bytes) * height;
  uint8_t* own_cr = own_cb + static_cast<ptrdiff_t>(chroma_bytes) * height;
  uint8_t* y = own_y;
  uint8_t* cb = own_cb;
  uint8_t* cr = own_cr;
  int32_t y_stride = luma_bytes;
  int32_t cb_stride = chroma_bytes;
  int32_t cr_stride = chroma_bytes;
  if (usable) {
    y = target->y;
    cb = target->cb;
    cr = target->cr;
    y_stride = target->y_stride;
    cb_stride = target->cb_stride;
    cr_stride = target->cr_stride;
  }
  if (field == 1) {
    y += y_stride;
    cb += cb_stride;
    cr += cr_stride;
  }
  const int32_t y_step = y_stride * lines;
  const int32_t cb_step = cb_stride * lines;
  const int32_t cr_step = cr_stride * lines;

  pool.Enqueue([this, data, size, row, y, cb, cr, y_step, cb_step, cr_step] {
    DecodeSliceTask(data, size, row, y, cb, cr, y_step, cb_step, cr_step);
  });

  if (cur_slice_idx != slices_per_frame - 1) return 1;
  pool.WaitIdle();
  if (output_callback == nullptr) return 1;
  if (usable) {
    output_callback(target, output_user);
  } else {
    const LowlatencyPicture picture{own_y,        own_cb, own_cr, luma_bytes,     chroma_bytes,
                                    chroma_bytes, width,  height, ten_bit ? 1 : 0};
    output_callback(&picture, output_user);
  }
  return 1;
}

void DNXHDDecoder::DecodeSliceTask(const uint8_t* data, int32_t size, int32_t row, uint8_t* y,
                                   uint8_t* cb, uint8_t* cr, int32_t y_step, int32_t cb_step,
                                   int32_t cr_step) {
  BitReader reader(data, size);
  const int32_t consumed = DecodeSliceRow(row, reader, y, cb, cr, y_step, cb_step, cr_step);
  if (consumed != size) qo::WriteDiagnosticLine("decode slice warning!\n");
}

void DNXHDDecoder::SetOutputCallback(DecoderOutputCallback callback, void* user) {
  output_callback = callback;
  output_user = user;
}

void DNXHDDecoder::Reset() {
  pool.CancelPending();
  cur_slice_idx = 0;
  pre_slice_idx = -1;
  frame_buffer_offset = 0;
}

void DNXHDDecoder::AllocBuffers() {
  FreeBuffers();
  const size_t bytes = size_t{2} * static_cast<size_t>(SampleBytes(ten_bit)) *
                       static_cast<size_t>(width) * static_cast<size_t>(height);
  // Lines and columns that no row covers are delivered as zeros, not as
  // whatever the heap held. Zeroed pages: memory is committed as rows write.
  picture_buffer = qo::MakeZeroed<uint8_t>(bytes);
  frame_buffer = qo::MakeZeroed<uint8_t>(static_cast<size_t>(frame_buffer_capacity));
}

void DNXHDDecoder::FreeBuffers() {
  picture_buffer.reset();
  frame_buffer.reset();
}

void DNXHDDecoder::InitDctMatrix() {
  std::copy_n(g_dct_matrix, 64, dct_matrix);
  std::copy_n(g_dct_matrix_t, 64, dct_matrix_t);
  // The row decoder's DC-only shortcut needs basis row 0 (column 0 of the
  // transpose) to be one value, which the DCT-II basis is (1448).
  dc_only_flat = true;
  for (int i = 0; i < 8; ++i) {
    if (dct_matrix[i] != dct_matrix[0] || dct_matrix_t[8 * i] != dct_matrix[0])
      dc_only_flat = false;
  }
}

void DNXHDDecoder::InverseDct8Bit(const int16_t* coef, uint8_t* out) const {
  dsp.dct.inverse8(coef, out, dct_matrix, dct_matrix_t);
}

void DNXHDDecoder::InverseDct10Bit(const int16_t* coef, uint16_t* out) const {
  dsp.dct.inverse10(coef, out, dct_matrix, dct_matrix_t);
}
