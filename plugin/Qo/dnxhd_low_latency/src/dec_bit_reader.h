#pragma once
// Read position within one coded row.
//
// Bits are read most significant first. A look-ahead yields the 32 bits from
// bit_pos on, of which at least the top 25 are valid, so several short fields
// can be taken from one look-ahead before bit_pos moves. Every advance is
// clamped at bit_limit, 8 bits past the row's end, so a truncated row stops
// there instead of running on.
//
// A look-ahead near the end would cover up to 5 bytes past the row: it reads
// only the row's own bytes and supplies zero bits for the rest.

#include <algorithm>
#include <cstdint>

#include "bit_depth.h"
#include "vlc.h"

// Root bits of the three code tables.
constexpr uint32_t kDcRootBits = 7;
constexpr uint32_t kAcRootBits = 9;
constexpr uint32_t kRunRootBits = 9;

// Limits that Init checks the code tables and the profile against, so that
// the row decoder can rely on them for any bit string.
constexpr uint32_t kMaxDcCodeBits = 7;                // one level
constexpr uint32_t kMaxDcSizeBits = MaxDcSize(true);  // largest DC size symbol
constexpr uint32_t kMaxCodeBits = 16;                 // AC and run codes, two levels
constexpr uint32_t kMaxLevelHighBits = 6;

// Most bits one block can take (2516): DC code and difference, then at most
// 64 AC codes, each with sign, escape and run code. Every coefficient moves
// the position by at least one, and the one that passes 63 ends the block.
constexpr uint32_t kMaxBlockBits =
    kMaxDcCodeBits + kMaxDcSizeBits + 64 * (kMaxCodeBits + 1 + kMaxLevelHighBits + kMaxCodeBits);

// True when every lookup in `vlc` ends, within two levels, in a code of at
// most `max_bits` bits whose symbol is below `symbols`: then no bit string can
// lead the row decoder outside the table or the profile's arrays.
inline bool IsReadableVlc(const Vlc& vlc, uint32_t root_bits, uint32_t max_bits, int32_t symbols) {
  if (vlc.entries == nullptr || vlc.root_bits != static_cast<int32_t>(root_bits) ||
      max_bits < root_bits)
    return false;
  const int32_t root_size = 1 << root_bits;
  if (vlc.used < root_size || vlc.used > vlc.capacity) return false;
  const auto is_code = [&](const VlcEntry& e, int32_t bits) {
    return e.length > 0 && e.length <= bits && e.symbol >= 0 && e.symbol < symbols;
  };
  for (int32_t i = 0; i < root_size; ++i) {
    const VlcEntry& e = vlc.entries[i];
    if (e.length >= 0) {
      if (!is_code(e, static_cast<int32_t>(root_bits))) return false;
      continue;
    }
    const int32_t sub = -e.length;
    if (sub > static_cast<int32_t>(max_bits - root_bits) || e.symbol < root_size ||
        e.symbol > vlc.used - (1 << sub))
      return false;
    for (int32_t j = 0; j < (1 << sub); ++j)
      if (!is_code(vlc.entries[e.symbol + j], sub)) return false;
  }
  return true;
}

struct BitReader {
  const uint8_t* data = nullptr;      // first byte of the row; null when empty
  const uint8_t* data_end = nullptr;  // one past the row's last byte
  uint32_t bit_pos = 0;
  int32_t bit_count = 0;   // size * 8
  uint32_t bit_limit = 8;  // bit_count + 8: the ceiling of bit_pos

  // An empty reader: no data, 0 bits, a ceiling of 8.
  BitReader() = default;

  // A reader over `size` bytes at `row`; empty when `row` is null, `size` is
  // negative or its bit count does not fit in 32 bits with the ceiling.
  BitReader(const uint8_t* row, int32_t size) {
    const int64_t bits = static_cast<int64_t>(size) * 8;
    if (row == nullptr || bits < 0 || bits > INT32_MAX - 8) return;
    data = row;
    data_end = row + size;
    bit_count = static_cast<int32_t>(bits);
    bit_limit = static_cast<uint32_t>(bit_count) + 8;
  }

  // Bytes of the row from the byte holding bit_pos on; 0 or less past the end.
  int64_t BytesLeft() const { return (data_end - data) - static_cast<int64_t>(bit_pos >> 3); }

  uint32_t Peek() const {
    const int64_t left = BytesLeft();
    if (left < 4) return PeekTail(left);
    const uint8_t* p = data + (bit_pos >> 3);
    const uint32_t word = (static_cast<uint32_t>(p[0]) << 24) |
                          (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
                          static_cast<uint32_t>(p[3]);
    return word << (bit_pos & 7);
  }

  // Advances by `count` bits, never past bit_limit.
  void Skip(uint32_t count) { bit_pos = std::min(bit_pos + count, bit_limit); }

  // The next `count` bits (1 to 25) as an unsigned number; advances past them.
  uint32_t Read(uint32_t count) {
    const uint32_t value = Peek() >> (32 - count);
    Skip(count);
    return value;
  }

  // Not clamped: bit_limit is itself a multiple of 8.
  void AlignToByte() { bit_pos = (bit_pos + 7u) & ~7u; }

 private:
  // The look-ahead when fewer than 4 bytes of the row remain: the row's own
  // bytes, then zeros.
  uint32_t PeekTail(int64_t left) const {
    uint32_t word = 0;
    const uint8_t* p = left > 0 ? data + (bit_pos >> 3) : nullptr;
    for (int64_t i = 0; i < 4; ++i) word = (word << 8) | (i < left ? p[i] : 0u);
    return word << (bit_pos & 7);
  }
};
