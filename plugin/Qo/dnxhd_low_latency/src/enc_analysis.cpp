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

namespace {

constexpr int kBlocksPerMb = 8;
constexpr int kBlockValues = 64;
constexpr int kMbValues = kBlocksPerMb * kBlockValues;

int16_t ResetPredictor(bool ten_bit) { return ten_bit ? 4096 : 1024; }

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
  if (picture == nullptr || static_cast<uint32_t>(picture->format) > 1) return false;
  if (picture->y == nullptr || picture->cb == nullptr || picture->cr == nullptr) return false;
  const int32_t b = picture->format == 1 ? 2 : 1;
  if (picture->y_stride < enc.width * b || picture->cb_stride < (enc.width >> 1) * b ||
      picture->cr_stride < (enc.width >> 1) * b) {
    return false;
  }
  return (picture->format == 1) == enc.ten_bit;
}

size_t SliceStart(const DNXHDEncoder& enc, int32_t slice) {
  return static_cast<size_t>(slice) * static_cast<size_t>(enc.mb_size) *
         static_cast<size_t>(enc.width) * 2;
}

// One plane of one field: the first line and the step between lines.
struct FieldPlane {
  const uint8_t* origin;
  ptrdiff_t step;
};

FieldPlane PlaneOf(const uint8_t* plane, int32_t stride, bool interlaced, int32_t field) {
  if (!interlaced) return {plane, stride};
  return {field != 0 ? plane + stride : plane, ptrdiff_t{2} * stride};
}

// Reads `lines` lines of 8 samples from column x and zero-fills the rest of
// the block, as TransformSlice does: 10-bit words above 1023 are limited to
// 1023, which keeps the row coder's DC and escape ranges.
void LoadBlock(const FieldPlane& plane, int32_t first_line, int32_t lines, int32_t x,
               bool ten_bit, int16_t* block) {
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
        dst[c] = static_cast<int16_t>(std::min(word, 1023));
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
  if (activity == nullptr || !SliceUsable(*this, field, slice) ||
      !PictureUsable(*this, &picture)) {
    return;
  }
  const int32_t f = field != 0 ? 1 : 0;
  const FieldPlane planes[3] = {PlaneOf(picture.y, picture.y_stride, interlaced, f),
                                PlaneOf(picture.cb, picture.cb_stride, interlaced, f),
                                PlaneOf(picture.cr, picture.cr_stride, interlaced, f)};
  // Lines of this field that the slice covers: 16 except on the last slice,
  // which may be shorter (and, for odd row counts of interlaced frames,
  // longer; the surplus lines are not coded).
  int32_t lines = 16;
  if (slice == mb_rows - 1) {
    const int32_t field_lines = interlaced ? height / 2 : height;
    lines = std::clamp(field_lines - 16 * slice, 0, 16);
  }
  const int32_t upper = std::min(lines, 8);
  const int32_t lower = std::max(lines - 8, 0);
  const int32_t line0 = 16 * slice;

  std::array<uint32_t, 8> acc{};
  int16_t pred[3];
  pred[0] = pred[1] = pred[2] = ResetPredictor(ten_bit);
  int16_t* dst = coef[f].get() + SliceStart(*this, slice);
  alignas(32) int16_t samples[kBlockValues];
  alignas(32) int16_t natural[kBlockValues];
  for (int32_t m = 0; m < mb_cols; ++m) {
    for (int b = 0; b < kBlocksPerMb; ++b) {
      const int component = block_component[b % 4];
      const bool is_lower = b >= 4;
      const int32_t x = component == 0 ? 16 * m + 8 * (b % 2) : 8 * m;
      LoadBlock(planes[component], is_lower ? line0 + 8 : line0, is_lower ? lower : upper, x,
                ten_bit, samples);
      ForwardDct8x8ActivityInvoker(this, samples, natural, acc.data(), pred[component]);
      int16_t* block = dst + kMbValues * m + kBlockValues * b;
      for (int s = 0; s < kBlockValues; ++s) block[s] = natural[zigzag_scan[s]];
      pred[component] = natural[0];
    }
  }
  *activity = SumLanes(acc);
}

void DNXHDEncoder::QuantizeSliceActivity(int32_t field, int32_t slice, uint32_t qscale,
                                         int32_t q) {
  if (!SliceUsable(*this, field, slice) || q < 0 || q >= q_levels) return;
  const int32_t f = field != 0 ? 1 : 0;
  const size_t start = SliceStart(*this, slice);
  const int16_t* src = coef[f].get() + start;
  int16_t* dst = levels[f].get() + start;
  std::array<uint32_t, 8> acc{};
  int16_t pred[3];
  pred[0] = pred[1] = pred[2] = ResetPredictor(ten_bit);
  for (int32_t m = 0; m < mb_cols; ++m) {
    for (int b = 0; b < kBlocksPerMb; ++b) {
      const int component = block_component[b % 4];
      const size_t at = static_cast<size_t>(kMbValues) * m + kBlockValues * b;
      QuantizeBlock(component, qscale, q, src + at, dst + at, acc.data(), pred[component]);
      pred[component] = dst[at];
    }
  }
  slice_activity[static_cast<size_t>(slice)] += SumLanes(acc);
}

uint32_t DNXHDEncoder::MeasureFieldActivity(int32_t field) {
  if (!FieldUsable(*this, field)) return 0;
  const int16_t* field_coef = coef[field != 0 ? 1 : 0].get();
  uint32_t total = 0;
  for (int32_t s = 0; s < mb_rows; ++s) {
    const int16_t* src = field_coef + SliceStart(*this, s);
    std::array<uint32_t, 8> acc{};
    int16_t pred[3];
    pred[0] = pred[1] = pred[2] = ResetPredictor(ten_bit);
    for (int32_t m = 0; m < mb_cols; ++m) {
      for (int b = 0; b < kBlocksPerMb; ++b) {
        const int component = block_component[b % 4];
        const int16_t* block = src + static_cast<size_t>(kMbValues) * m + kBlockValues * b;
        BlockActivity(component, block, acc.data(), pred[component]);
        pred[component] = block[0];
      }
    }
    total += SumLanes(acc);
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
