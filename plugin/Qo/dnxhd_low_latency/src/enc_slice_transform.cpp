// Slice transform and quantisation: the eight 8x8 blocks of every macroblock
// of one row, forward DCT into scan order, and quantisation of a row's
// coefficients with the multipliers of one index.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "DNXHDEncoder.h"
#include "bit_depth.h"
#include "enc_picture.h"
#include "macroblock.h"

void ForwardDct8x8Invoker(DNXHDEncoder* encoder, const int16_t* in, int16_t* out) {
  encoder->dsp.dct.forward(in, out, g_dct_matrix, g_dct_matrix_t);
}

void DNXHDEncoder::TransformSlice(const LowlatencyPicture& picture, int32_t field, int32_t slice) {
  TransformMacroblocks(picture, field, slice, 0, mb_cols,
                       coef[field].get() + MbRowStart(width, slice));
}

void DNXHDEncoder::TransformMacroblocks(const LowlatencyPicture& picture, int32_t field,
                                        int32_t slice, int32_t first_mb, int32_t count,
                                        int16_t* out) {
  // The sample size is taken from the picture's format, so that every read
  // stays within the line widths that EncodeFrame checked the strides against.
  const bool words = picture.format == 1;
  const ptrdiff_t z = SampleBytes(words);
  const auto limit = static_cast<uint16_t>(SampleMax(ten_bit));
  const FieldPlane planes[3] = {
      FieldLines(picture.y, picture.y_stride, interlaced, field),
      FieldLines(picture.cb, picture.cb_stride, interlaced, field),
      FieldLines(picture.cr, picture.cr_stride, interlaced, field),
  };

  // Picture lines in this row of the field (or frame). Upper blocks take up
  // to 8 of them, lower blocks the next up to 8; missing lines are zero, so a
  // short last row never reads below the picture.
  const int32_t field_lines = interlaced ? height / 2 : height;
  const int32_t r = field_lines - kMbLines * slice;
  const int32_t upper_lines = std::clamp(r, 0, 8);
  const int32_t lower_lines = std::clamp(r - 8, 0, 8);
  const ptrdiff_t first_line = ptrdiff_t{kMbLines} * slice;

  // Load, forward transform and scan-order store in one kernel call per
  // block (the arithmetic of ForwardDct8x8Invoker, then zigzag_scan).
  const ForwardDctScanFn transform = words ? dsp.dct.forward_scan16 : dsp.dct.forward_scan8;

  // A row reads 16 lines of each plane side by side, more streams than the
  // hardware prefetcher follows: fetch the lines a few macroblocks ahead.
  const int32_t row_lines = std::min(upper_lines + lower_lines, kMbLines);
  const ptrdiff_t ahead = 256;  // bytes into each luma line (half of it in chroma)

  for (int32_t m = first_mb; m < first_mb + count; ++m, out += kMbValues) {
    const ptrdiff_t luma_x = 16 * m * z;
    if ((luma_x & 63) == 0) {
      for (int32_t l = 0; l < row_lines; ++l) {
        const ptrdiff_t line = first_line + l;
        __builtin_prefetch(planes[0].origin + line * planes[0].step + luma_x + ahead);
        if ((luma_x & 127) == 0) {
          __builtin_prefetch(planes[1].origin + line * planes[1].step + luma_x / 2 + ahead / 2);
          __builtin_prefetch(planes[2].origin + line * planes[2].step + luma_x / 2 + ahead / 2);
        }
      }
    }
    for (int32_t b = 0; b < kBlocksPerMb; ++b) {
      const int32_t kind = b & 3;  // 0, 1: Y left, right; 2: Cb; 3: Cr
      const FieldPlane& p = planes[kind < 2 ? 0 : kind - 1];
      const ptrdiff_t x = kind < 2 ? 16 * m + 8 * kind : 8 * m;
      const bool lower = b >= 4;
      const int32_t lines = lower ? lower_lines : upper_lines;
      const uint8_t* src = nullptr;
      if (lines > 0) src = p.origin + (first_line + (lower ? 8 : 0)) * p.step + x * z;
      transform(src, p.step, lines, limit, out + kBlockValues * b, g_dct_matrix, g_dct_matrix_t);
    }
  }
}

void DNXHDEncoder::QuantizeSlice(int32_t field, int32_t slice, uint32_t qscale, int32_t q) {
  const ptrdiff_t row = MbRowStart(width, slice);
  const int16_t* src = coef[field].get() + row;
  int16_t* dst = levels[field].get() + row;
  QuantizeMacroblocks(src, dst, std::max(mb_cols, 0), qscale, q);
}

void DNXHDEncoder::QuantizeMacroblocks(const int16_t* src, int16_t* dst, int32_t count,
                                       uint32_t /*qscale*/, int32_t q) {
  // QuantizeBlock for every block, with the two multiplier tables of index q
  // looked up once instead of once per block.
  const uint16_t* const mult[2] = {GetQuantMatrix(q, true), GetQuantMatrix(q, false)};
  const ptrdiff_t blocks = ptrdiff_t{kBlocksPerMb} * count;
  for (ptrdiff_t i = 0; i < blocks; ++i, src += kBlockValues, dst += kBlockValues) {
    dsp.quant.quantize(src, dst, mult[block_component[i & 3] == 0 ? 0 : 1], nullptr, 0);
  }
}

void DNXHDEncoder::QuantizeBlock(int32_t component, uint32_t qscale, int32_t q, const int16_t* src,
                                 int16_t* dst, uint32_t* acc, int32_t dc_pred) {
  QuantizeBlockKernel(component, qscale, q, src, dst, acc, dc_pred);
}

void DNXHDEncoder::QuantizeBlockKernel(int32_t component, uint32_t /*qscale*/, int32_t q,
                                       const int16_t* src, int16_t* dst, uint32_t* acc,
                                       int32_t dc_pred) {
  dsp.quant.quantize(src, dst, GetQuantMatrix(q, component == 0), acc, dc_pred);
}
