#pragma once
// The macroblock as both codec halves lay it out: 16 lines of 16 luma and 8
// Cb and Cr samples, as eight 8x8 blocks Y, Y, Cb, Cr (upper half), then
// Y, Y, Cb, Cr (lower half); a row codes its macroblocks in groups of eight.

#include <cstddef>
#include <cstdint>

inline constexpr int32_t kBlockValues = 64;  // coefficients of one 8x8 block
inline constexpr int32_t kBlocksPerMb = 8;
inline constexpr int32_t kMbValues = kBlocksPerMb * kBlockValues;  // 512
inline constexpr int32_t kMbLines = 16;
inline constexpr int32_t kGroupMacroblocks = 8;

// Component of block n (0 to 7) of a macroblock: Y (0) when bit 1 is clear,
// else Cb (1) when bit 0 is clear and Cr (2) when it is set.
constexpr int32_t BlockComponent(int32_t n) { return (n & 2) ? 1 + (n & 1) : 0; }

// First value of row `row` in a coefficient or level buffer of a picture
// `width` samples wide: 32 x width values a row, 512 for each 16 columns.
constexpr ptrdiff_t MbRowStart(int32_t width, int32_t row) {
  return ptrdiff_t{kMbValues / kMbLines} * width * row;
}

// Macroblock rows of a frame `height` lines high, (height + 15) / 16; a
// field of an interlaced frame has half of them.
constexpr int64_t FrameMbRows(int32_t height) {
  return (int64_t{height} + kMbLines - 1) / kMbLines;
}
