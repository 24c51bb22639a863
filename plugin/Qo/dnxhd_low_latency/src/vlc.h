#pragma once
// Lookup tables for variable-length codes.
//
// A table has a root level indexed by the next root_bits bits of the stream;
// longer codes continue in second-level tables stored after it in the same
// entry array. Entry length > 0: a code of that many bits (beyond the bits
// that led to this table) for `symbol`; length < 0: continue in a table of
// -length bits starting at entry `symbol`; length 0: no code (symbol -1).

#include <cstddef>
#include <cstdint>

struct VlcEntry {
  int16_t symbol;
  int16_t length;
};

struct Vlc {
  int32_t root_bits = 0;
  VlcEntry* entries = nullptr;  // owned in the growing mode (see OwnedVlc)
  int32_t used = 0;
  int32_t capacity = 0;
};

struct VlcSourceCode {
  uint8_t length;
  uint16_t symbol;
  uint32_t code;  // left-aligned: first bit is bit 31
};

enum VlcBuildFlags : int32_t {
  LsbFirst = 2,
  FixedTable = 4,
};

// Builds a table of `count` codes. Code i: length lengths[i*lengths_stride],
// value codes[i*codes_stride] (right-aligned), symbol symbols[i*symbols_stride]
// or i when symbols is null. Strides in bytes; element sizes 1, 2 or 4.
// Returns 0, or -1 on failure (bad code, conflict, no memory, ...).
int32_t MakeVlcTable(Vlc* vlc, int32_t root_bits, int32_t count, const void* lengths,
                     int32_t lengths_stride, int32_t lengths_size, const void* codes,
                     int32_t codes_stride, int32_t codes_size, const void* symbols,
                     int32_t symbols_stride, int32_t symbols_size, int32_t flags);
int32_t FillVlcLevel(Vlc* vlc, int32_t table_bits, int32_t count, VlcSourceCode* codes,
                     int32_t flags);
int32_t ReserveVlcEntries(Vlc* vlc, int32_t size, int32_t fixed);
int32_t CompareVlcSourceCodes(const VlcSourceCode* a, const VlcSourceCode* b);
uint32_t BitReverse32(uint32_t value);
// Releases the entries of a table built in the growing mode; no-op when empty.
void ReleaseVlcTable(Vlc* vlc);

void* MemAllocZeroed(std::size_t size);
void* MemAllocZeroedArray(std::size_t count, std::size_t size);
void* MemRealloc(void* ptr, std::size_t size);
void* MemReallocArray(void* ptr, std::size_t count, std::size_t size);
void MemFree(void* ptr);
void MemFreeAndNull(void* ptr_to_ptr);

// A growing-mode table that releases its entries when it goes.
class OwnedVlc {
 public:
  OwnedVlc() = default;
  ~OwnedVlc() { ReleaseVlcTable(&vlc); }
  OwnedVlc(const OwnedVlc&) = delete;
  OwnedVlc& operator=(const OwnedVlc&) = delete;
  Vlc* get() { return &vlc; }
  const Vlc* get() const { return &vlc; }
  Vlc vlc;
};
