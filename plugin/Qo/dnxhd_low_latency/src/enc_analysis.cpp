// Whole-frame transform, activity and quantisation passes. Each pass queues
// one task per slice on the encoder's pool and waits for the pool to fall
// idle; nothing in the row pipeline calls them.
//
// The passes guard against what would otherwise touch memory that does not
// exist: an encoder that is not initialised, a field without buffers (field 1
// of a progressive encoder), a quantiser index outside 0..63, a slice outside
// the field, or a picture that EncodeFrame would refuse. Such calls do
// nothing and measure 0.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "DNXHDEncoder.h"
#include "bit_depth.h"
#include "enc_picture.h"
#include "macroblock.h"

namespace {

uint32_t SumLanes(const std::array<uint32_t, 8>& acc) {
  uint32_t sum = 0;
  for (uint32_t lane : acc) sum += lane;
  return sum;
}

bool FieldUsable(const DNXHDEncoder& enc, int32_t field) {
  return enc.initialised && enc.coef[field != 0 ? 1 : 0] && enc.levels[field != 0 ? 1 : 0];
}

bool SliceUsable(const DNXHDEncoder& enc, int32_t field, int32_t slice) {
  return FieldUsable(enc, field) && slice >= 0 && slice < enc.mb_rows;
}

// The checks of EncodeFrame, against the encoder's own geometry.
bool PictureUsable(const DNXHDEncoder& enc, const LowlatencyPicture* picture) {
  return CheckEncoderPicture(picture, enc.width, enc.ten_bit) == 0;
}

size_t SliceStart(const DNXHDEncoder& enc, int32_t slice) {
  return static_cast<size_t>(MbRowStart(enc.width, slice));
}

// Walks the blocks of one slice's macroblocks in coding order, with the DC
// predictor chain of each component reset at the slice's start. For block b
// of macroblock m, visit(m, b, component, at, acc, pred) gets the block's
// offset in the slice, the activity lanes and its component's predictor, and
// returns the DC that becomes that predictor. Returns the summed lanes.
template <class Visit>
uint32_t WalkSliceBlocks(const DNXHDEncoder& enc, Visit&& visit) {
  std::array<uint32_t, 8> acc{};
  int16_t pred[3];
  pred[0] = pred[1] = pred[2] = static_cast<int16_t>(DcPredictorReset(enc.ten_bit));
  for (int32_t m = 0; m < enc.mb_cols; ++m) {
    for (int b = 0; b < kBlocksPerMb; ++b) {
      const int component = enc.block_component[b % 4];
      const size_t at = static_cast<size_t>(kMbValues) * m + kBlockValues * b;
      pred[component] = visit(m, b, component, at, acc.data(), pred[component]);
    }
  }
  return SumLanes(acc);
}

// Reads `lines` lines of 8 samples from column x and zero-fills the rest of
// the block, as TransformSlice does: 10-bit words above 1023 are limited to
// 1023, which keeps the row coder's DC and escape ranges.
void LoadBlock(const FieldPlane& plane, int32_t first_line, int32_t lines, int32_t x, bool ten_bit,
               int16_t* block) {
  for (int a = 0; a < 8; ++a) {
    int16_t* dst = block + 8 * a;
    if (a >= lines) {
      std::memset(dst, 0, 8 * sizeof(int16_t));
      continue;
    }
    const uint8_t* src = plane.origin + (first_line + a) * plane.step;
    if (ten_bit) {
      src += ptrdiff_t{2} * x;
      for (int c = 0; c < 8; ++c) {
        const int word = src[2 * c] | (src[2 * c + 1] << 8);
        dst[c] = static_cast<int16_t>(std::min(word, SampleMax(true)));
      }
    } else {
      src += x;
      for (int c = 0; c < 8; ++c) dst[c] = src[c];
    }
  }
}

}  // namespace

void ForwardDct8x8ActivityInvoker(DNXHDEncoder* encoder, const int16_t* in, int16_t* out,
                                  uint32_t* acc, int16_t dc_pred) {
  const DspContext& kernels = encoder != nullptr ? encoder->dsp : ProcessKernels();
  kernels.activity.forward_activity(in, out, acc, dc_pred, g_dct_matrix, g_dct_matrix_t);
}

void DNXHDEncoder::BlockActivity(int32_t /*component*/, const int16_t* coef_block, uint32_t* acc,
                                 int16_t dc_pred) {
  if (coef_block == nullptr || acc == nullptr) return;
  dsp.activity.block_activity(coef_block, acc, dc_pred);
}

void DNXHDEncoder::TransformSliceActivity(const LowlatencyPicture& picture, int32_t field,
                                          int32_t slice, uint32_t* activity) {
  if (activity == nullptr || !SliceUsable(*this, field, slice) || !PictureUsable(*this, &picture)) {
    return;
  }
  const int32_t f = field != 0 ? 1 : 0;
  const FieldPlane planes[3] = {FieldLines(picture.y, picture.y_stride, interlaced, f),
                                FieldLines(picture.cb, picture.cb_stride, interlaced, f),
                                FieldLines(picture.cr, picture.cr_stride, interlaced, f)};
  // Lines of this field that the slice covers: 16 except on the last slice,
  // which may be shorter (and, for odd row counts of interlaced frames,
  // longer; the surplus lines are not coded).
  int32_t lines = kMbLines;
  if (slice == mb_rows - 1) {
    const int32_t field_lines = interlaced ? height / 2 : height;
    lines = std::clamp(field_lines - kMbLines * slice, 0, kMbLines);
  }
  const int32_t upper = std::min(lines, 8);
  const int32_t lower = std::max(lines - 8, 0);
  const int32_t line0 = kMbLines * slice;

  int16_t* dst = coef[f].get() + SliceStart(*this, slice);
  alignas(32) int16_t samples[kBlockValues];
  alignas(32) int16_t natural[kBlockValues];
  *activity = WalkSliceBlocks(
      *this, [&](int32_t m, int b, int component, size_t at, uint32_t* acc, int16_t pred) {
        const bool is_lower = b >= 4;
        const int32_t x = component == 0 ? 16 * m + 8 * (b % 2) : 8 * m;
        LoadBlock(planes[component], is_lower ? line0 + 8 : line0, is_lower ? lower : upper, x,
                  ten_bit, samples);
        ForwardDct8x8ActivityInvoker(this, samples, natural, acc, pred);
        int16_t* block = dst + at;
        for (int s = 0; s < kBlockValues; ++s) block[s] = natural[zigzag_scan[s]];
        return natural[0];
      });
}

void DNXHDEncoder::QuantizeSliceActivity(int32_t field, int32_t slice, uint32_t qscale, int32_t q) {
  if (!SliceUsable(*this, field, slice) || q < 0 || q >= q_levels) return;
  const int32_t f = field != 0 ? 1 : 0;
  const size_t start = SliceStart(*this, slice);
  const int16_t* src = coef[f].get() + start;
  int16_t* dst = levels[f].get() + start;
  slice_activity[static_cast<size_t>(slice)] += WalkSliceBlocks(
      *this, [&](int32_t, int, int component, size_t at, uint32_t* acc, int16_t pred) {
        QuantizeBlock(component, qscale, q, src + at, dst + at, acc, pred);
        return dst[at];
      });
}

uint32_t DNXHDEncoder::MeasureFieldActivity(int32_t field) {
  if (!FieldUsable(*this, field)) return 0;
  const int16_t* field_coef = coef[field != 0 ? 1 : 0].get();
  uint32_t total = 0;
  for (int32_t s = 0; s < mb_rows; ++s) {
    const int16_t* src = field_coef + SliceStart(*this, s);
    total += WalkSliceBlocks(
        *this, [&](int32_t, int, int component, size_t at, uint32_t* acc, int16_t pred) {
          BlockActivity(component, src + at, acc, pred);
          return src[at];
        });
  }
  return total;
}

void DNXHDEncoder::TransformProgressiveFrameAsync(const LowlatencyPicture* picture) {
  if (!FieldUsable(*this, 0) || !PictureUsable(*this, picture)) return;
  for (int32_t s = 0; s < mb_rows; ++s) {
    pool.Enqueue([this, picture, s] { TransformSlice(*picture, 0, s); });
  }
  pool.WaitIdle();
}

void DNXHDEncoder::TransformInterlacedFrameAsync(const LowlatencyPicture* picture) {
  // Needs both fields' buffers, which only an interlaced encoder has.
  if (!FieldUsable(*this, 1) || !PictureUsable(*this, picture)) return;
  for (int32_t f = 0; f < 2; ++f) {
    for (int32_t s = 0; s < mb_rows; ++s) {
      pool.Enqueue([this, picture, f, s] { TransformSlice(*picture, f, s); });
    }
  }
  pool.WaitIdle();
}

void DNXHDEncoder::AnalyzeFrameAsync(const LowlatencyPicture* picture, uint32_t* total) {
  if (total == nullptr || !FieldUsable(*this, 0) || !PictureUsable(*this, picture)) return;
  for (int32_t s = 0; s < mb_rows; ++s) {
    uint32_t* entry = &slice_activity[static_cast<size_t>(s)];
    pool.Enqueue([this, picture, s, entry] { TransformSliceActivity(*picture, 0, s, entry); });
  }
  pool.WaitIdle();
  for (int32_t s = 0; s < mb_rows; ++s) {
    *total += slice_activity[static_cast<size_t>(s)];
    slice_activity[static_cast<size_t>(s)] = 0;
  }
}

uint32_t DNXHDEncoder::QuantizeFrameAsync(uint32_t qscale, int32_t field, int32_t q) {
  if (!FieldUsable(*this, field) || q < 0 || q >= q_levels) return 0;
  for (int32_t s = 0; s < mb_rows; ++s) {
    pool.Enqueue([this, field, s, qscale, q] { QuantizeSliceActivity(field, s, qscale, q); });
  }
  pool.WaitIdle();
  uint32_t sum = 0;
  for (int32_t s = 0; s < mb_rows; ++s) {
    sum += slice_activity[static_cast<size_t>(s)];
    slice_activity[static_cast<size_t>(s)] = 0;
  }
  return sum;
}
