#pragma once
// What changes with the sample depth (8 or 10 bits), in one place for both
// codec halves.

#include <cstdint>

#include "cid_table_sizes.h"

constexpr int32_t SampleBits(bool ten_bit) { return ten_bit ? 10 : 8; }
// Largest sample: 255 or 1023.
constexpr int32_t SampleMax(bool ten_bit) { return (1 << SampleBits(ten_bit)) - 1; }
// Bytes of one sample in a picture: a byte, or a little-endian 16-bit word.
constexpr int32_t SampleBytes(bool ten_bit) { return ten_bit ? 2 : 1; }

// The DC predictor of every component at the start of each row: 1024 or
// 4096.
constexpr int32_t DcPredictorReset(bool ten_bit) { return ten_bit ? 4096 : 1024; }

// DC size categories of the code table, and the largest DC size (the bits of
// the largest difference it codes).
constexpr int32_t DcCategoryCount(bool ten_bit) {
  return ten_bit ? kDcCodeCount10Bit : kDcCodeCount8Bit;
}
constexpr int32_t MaxDcSize(bool ten_bit) { return DcCategoryCount(ten_bit) - 1; }
