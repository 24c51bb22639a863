#pragma once
// Bit writer over one coded-row buffer.
//
// Bits go in most significant first. Up to 63 pending bits sit in a 64-bit
// accumulator (the first of them in bit 63); each completed 64-bit word is
// stored big-endian at bytes 8w..8w+7 of the buffer, where w = index / 64.
// Only complete words are stored while a row is written; Flush stores the
// leading bytes of the last, partial word. So the writer never touches a byte
// at or beyond (index + 7) / 8.
//
// The buffer needs no alignment; the caller guarantees room for every byte
// written (DNXHDEncoder::MaxSliceBytes bounds a row).

#include <bit>
#include <cstdint>
#include <cstring>

struct BitWriter {
  uint64_t accumulator = 0;  // bits not yet stored; unwritten bits are 0
  int32_t index = 0;         // bits written since buffer[0]
  uint8_t* buffer = nullptr;
  uint64_t spill = 0;  // Put's store target while a word is incomplete

  BitWriter() = default;
  explicit BitWriter(uint8_t* row_buffer) : buffer(row_buffer) {}

  // Appends the n low bits of value (n from 1 to 32).
  void Append(uint32_t value, int32_t n) {
    Put(static_cast<uint64_t>(value) & ((uint64_t{1} << n) - 1), n);
  }

  // Appends the n bits of bits (n from 1 to 63, bits < 2^n). The row coder
  // joins several short codes into one call through this.
  //
  // Whether a call completes a word is as good as random, so there is no
  // branch on it: the word is always formed and stored, into the buffer when
  // it is complete and into `spill` otherwise.
  void Put(uint64_t bits, int32_t n) {
    const int32_t total = (index & 63) + n;  // 1 .. 126
    const bool full = total >= 64;
    const int32_t rest = (total - 64) & 63;  // bits for the next word, when full (0 .. 62)
    const uint64_t partial = accumulator | (bits << ((64 - total) & 63));
    const uint64_t word = accumulator | (bits >> rest);
    // bits << (64 - rest) in two steps, so that rest 0 gives 0.
    const uint64_t next = (bits << (63 - rest)) << 1;
    uint8_t* const slot =
        full ? buffer + static_cast<int64_t>(index >> 6) * 8 : reinterpret_cast<uint8_t*>(&spill);
    uint64_t be = word;
    if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
    std::memcpy(slot, &be, sizeof be);
    accumulator = full ? next : partial;
    index += n;
  }

  // Zero bits up to the next byte boundary; stores the word they complete.
  void AlignToByte() {
    if ((index & 7) == 0) return;
    const int32_t word = index >> 6;
    index = (index + 7) & ~7;
    if ((index & 63) == 0) {
      StoreWord(word, accumulator);
      accumulator = 0;
    }
  }

  // Stores the bytes still held in the accumulator and clears it. Bits of a
  // partial last byte are stored with zeros after them.
  void Flush() {
    const int32_t fill = index & 63;
    if (fill == 0) return;
    uint8_t* p = buffer + static_cast<int64_t>(index >> 6) * 8;
    const int32_t bytes = (fill + 7) >> 3;
    for (int32_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(accumulator >> (56 - 8 * i));
    accumulator = 0;
  }

  // Sets byte `pos`, written earlier as eight zero bits and lying before
  // index, to `value`, wherever it lives now: in the buffer or, when its word
  // is not complete yet, in the accumulator.
  void PatchByte(int32_t pos, uint8_t value) {
    if ((pos >> 3) < (index >> 6)) {
      buffer[pos] = value;
    } else {
      accumulator |= static_cast<uint64_t>(value) << (56 - 8 * (pos & 7));
    }
  }

 private:
  void StoreWord(int32_t word, uint64_t value) {
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    std::memcpy(buffer + static_cast<int64_t>(word) * 8, &value, sizeof value);
  }
};
