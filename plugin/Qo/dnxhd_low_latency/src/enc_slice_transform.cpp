// Slice transform and quantisation: the eight 8x8 blocks of every macroblock
// of one row, forward DCT into scan order, and quantisation of a row's
// coefficients with the multipliers of one index.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "DNXHDEncoder.h"

namespace {

constexpr int32_t kBlockValues = 64;
constexpr int32_t kMacroblockValues = 512;

// First line of a plane for a field and the step from one line to the next,
// in bytes.
struct PlaneLines {
  const uint8_t* origin;
  ptrdiff_t step;
};

PlaneLines FieldLines(const uint8_t* plane, int32_t stride, bool interlaced, int32_t field) {
  if (!interlaced) return {plane, stride};
  return {plane + (field == 1 ? stride : 0), ptrdiff_t{2} * stride};
}

// Lines 0 .. lines-1 of the sample block come from the plane, the rest are 0.
void LoadBytes(const uint8_t* src, ptrdiff_t step, int32_t lines, int16_t* block) {
  int32_t a = 0;
  for (; a < lines; ++a, src += step) {
    uint8_t line[8];  // one 8-byte load, then widened
    std::memcpy(line, src, sizeof line);
    for (int32_t c = 0; c < 8; ++c) block[8 * a + c] = line[c];
  }
  std::memset(block + 8 * a, 0, sizeof(int16_t) * 8 * (8 - a));
}

// Little-endian 16-bit words, limited to `limit` so that the DC categories and
// escape ranges of the row coder always hold.
void LoadWords(const uint8_t* src, ptrdiff_t step, int32_t lines, uint16_t limit, int16_t* block) {
  int32_t a = 0;
  for (; a < lines; ++a, src += step) {
    uint16_t w[8];
    std::memcpy(w, src, sizeof w);
    for (int32_t c = 0; c < 8; ++c) {
      uint16_t v = w[c];
      if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
      block[8 * a + c] = static_cast<int16_t>(std::min(v, limit));
    }
  }
  std::memset(block + 8 * a, 0, sizeof(int16_t) * 8 * (8 - a));
}

}  // namespace

void ForwardDct8x8Invoker(DNXHDEncoder* encoder, const int16_t* in, int16_t* out) {
  encoder->dct_kernels.forward(in, out, g_dct_matrix, g_dct_matrix_t);
}

void DNXHDEncoder::TransformSlice(const LowlatencyPicture& picture, int32_t field, int32_t slice) {
  // The sample size is taken from the picture's format, so that every read
  // stays within the line widths that EncodeFrame checked the strides against.
  const bool words = picture.format == 1;
  const ptrdiff_t z = words ? 2 : 1;
  const uint16_t limit = ten_bit ? 1023 : 255;
  const PlaneLines planes[3] = {
      FieldLines(picture.y, picture.y_stride, interlaced, field),
      FieldLines(picture.cb, picture.cb_stride, interlaced, field),
      FieldLines(picture.cr, picture.cr_stride, interlaced, field),
  };

  // Picture lines in this row of the field (or frame). Upper blocks take up
  // to 8 of them, lower blocks the next up to 8; missing lines are zero, so a
  // short last row never reads below the picture.
  const int32_t field_lines = interlaced ? height / 2 : height;
  const int32_t r = field_lines - 16 * slice;
  const int32_t upper_lines = std::clamp(r, 0, 8);
  const int32_t lower_lines = std::clamp(r - 8, 0, 8);
  const ptrdiff_t first_line = ptrdiff_t{16} * slice;

  int16_t* out = coef[field].get() + ptrdiff_t{32} * width * slice;
  alignas(32) int16_t samples[kBlockValues];
  alignas(32) int16_t natural[kBlockValues];

  for (int32_t m = 0; m < mb_cols; ++m, out += kMacroblockValues) {
    for (int32_t b = 0; b < 8; ++b) {
      const int32_t kind = b & 3;  // 0, 1: Y left, right; 2: Cb; 3: Cr
      const PlaneLines& p = planes[kind < 2 ? 0 : kind - 1];
      const ptrdiff_t x = kind < 2 ? 16 * m + 8 * kind : 8 * m;
      const bool lower = b >= 4;
      const int32_t lines = lower ? lower_lines : upper_lines;
      const uint8_t* src = nullptr;
      if (lines > 0) src = p.origin + (first_line + (lower ? 8 : 0)) * p.step + x * z;
      if (words) {
        LoadWords(src, p.step, lines, limit, samples);
      } else {
        LoadBytes(src, p.step, lines, samples);
      }
      ForwardDct8x8Invoker(this, samples, natural);
      int16_t* dst = out + kBlockValues * b;
      for (int32_t s = 0; s < kBlockValues; ++s) dst[s] = natural[zigzag_scan[s]];
    }
  }
}

void DNXHDEncoder::QuantizeSlice(int32_t field, int32_t slice, uint32_t qscale, int32_t q) {
  const ptrdiff_t row = ptrdiff_t{32} * width * slice;
  const int16_t* src = coef[field].get() + row;
  int16_t* dst = levels[field].get() + row;
  const ptrdiff_t count = ptrdiff_t{8} * std::max(mb_cols, 0);
  for (ptrdiff_t i = 0; i < count; ++i, src += kBlockValues, dst += kBlockValues) {
    QuantizeBlock(block_component[i & 3], qscale, q, src, dst, nullptr, 0);
  }
}

void DNXHDEncoder::QuantizeBlock(int32_t component, uint32_t qscale, int32_t q, const int16_t* src,
                                 int16_t* dst, uint32_t* acc, int32_t dc_pred) {
  QuantizeBlockKernel(component, qscale, q, src, dst, acc, dc_pred);
}

void DNXHDEncoder::QuantizeBlockKernel(int32_t component, uint32_t /*qscale*/, int32_t q,
                                       const int16_t* src, int16_t* dst, uint32_t* acc,
                                       int32_t dc_pred) {
  quant_kernels.quantize(src, dst, GetQuantMatrix(q, component == 0), acc, dc_pred);
}
