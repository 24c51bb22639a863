// VLC lookup-table builder. The entry array lives on the plain heap (the
// Mem* wrappers below are the only place in the codec that uses it), so an
// exhausted heap is reported as -1 instead of an exception.
//
// Code lists may come from anywhere (the builder is fuzzed), so every count,
// length, stride and entry index is checked before it is used; well-formed
// lists never meet these checks.

#include "vlc.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

constexpr int32_t kMaxTableBits = 30;
// Codes that the fixed-table mode can take: it works without allocating.
constexpr int32_t kFixedModeMaxCodes = 1500;

constexpr std::array<uint8_t, 256> MakeByteReversal() {
  std::array<uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (v & (1 << b)) r |= 0x80 >> b;
    table[v] = static_cast<uint8_t>(r);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kByteReversal = MakeByteReversal();

// The first `bits` bits (0 to 32) of a left-aligned code.
uint32_t TopBits(uint32_t code, int32_t bits) { return bits == 0 ? 0 : code >> (32 - bits); }

// Element `index` of a caller's array of 1-, 2- or 4-byte elements, `stride`
// bytes apart (the stride need not keep elements aligned).
uint32_t ReadElement(const void* base, int32_t index, int32_t stride, int32_t size) {
  const auto* p = static_cast<const unsigned char*>(base) +
                  static_cast<std::ptrdiff_t>(index) * static_cast<std::ptrdiff_t>(stride);
  switch (size) {
    case 1: return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
  }
}

bool IsElementSize(int32_t size) { return size == 1 || size == 2 || size == 4; }

// Fills `table` (at `first`, 2^table_bits entries) with one short code.
int32_t FillShortCode(Vlc* vlc, int32_t first, int32_t table_bits, const VlcSourceCode& c,
                      int32_t flags) {
  const int32_t n = c.length;
  const int64_t size = int64_t{1} << table_bits;
  const int64_t count = int64_t{1} << (table_bits - n);
  int64_t j;
  int64_t step;
  if (flags & LsbFirst) {
    j = BitReverse32(c.code);
    step = int64_t{1} << n;
  } else {
    j = TopBits(c.code, table_bits);
    step = 1;
  }
  // A code with bits set past its length would reach beyond the table.
  if (j + (count - 1) * step >= size) return -1;
  const auto symbol = static_cast<int16_t>(c.symbol);
  for (int64_t k = 0; k < count; ++k, j += step) {
    VlcEntry& e = vlc->entries[first + j];
    if ((e.length != 0 || e.symbol != 0) && (e.symbol != symbol || e.length != n)) return -1;
    e.symbol = symbol;
    e.length = static_cast<int16_t>(n);
  }
  return 0;
}

}  // namespace

uint32_t BitReverse32(uint32_t value) {
  return (uint32_t{kByteReversal[value & 0xFF]} << 24) |
         (uint32_t{kByteReversal[(value >> 8) & 0xFF]} << 16) |
         (uint32_t{kByteReversal[(value >> 16) & 0xFF]} << 8) |
         uint32_t{kByteReversal[value >> 24]};
}

int32_t CompareVlcSourceCodes(const VlcSourceCode* a, const VlcSourceCode* b) {
  // Halved, both codes fit in 31 bits, so the difference cannot overflow.
  return static_cast<int32_t>(a->code >> 1) - static_cast<int32_t>(b->code >> 1);
}

int32_t ReserveVlcEntries(Vlc* vlc, int32_t size, int32_t fixed) {
  if (vlc == nullptr || size < 0 || vlc->used < 0 || vlc->capacity < 0 ||
      vlc->used > vlc->capacity || (vlc->entries == nullptr && vlc->capacity != 0))
    return -1;
  const int32_t first = vlc->used;
  const int64_t needed = int64_t{first} + size;
  if (needed > std::numeric_limits<int32_t>::max()) return -1;
  if (needed > vlc->capacity) {
    // A preset table too small for its codes: the build fails rather than
    // write past it.
    if (fixed) return -1;
    if (vlc->root_bits < 0 || vlc->root_bits > kMaxTableBits) return -1;
    // Grow by whole root tables; the builder never asks for more than one at
    // a time, a direct caller may.
    const int64_t step = int64_t{1} << vlc->root_bits;
    const int64_t old_capacity = vlc->capacity;
    const int64_t grown = old_capacity + (needed - old_capacity + step - 1) / step * step;
    if (grown > std::numeric_limits<int32_t>::max()) return -1;
    void* entries =
        MemReallocArray(vlc->entries, static_cast<std::size_t>(grown), sizeof(VlcEntry));
    vlc->entries = static_cast<VlcEntry*>(entries);
    if (entries == nullptr) {
      vlc->used = 0;
      vlc->capacity = 0;
      return -1;
    }
    std::memset(vlc->entries + old_capacity, 0,
                static_cast<std::size_t>(grown - old_capacity) * sizeof(VlcEntry));
    vlc->capacity = static_cast<int32_t>(grown);
  } else if (fixed && size > 0) {
    // The caller's preset entries may hold an earlier build.
    std::memset(vlc->entries + first, 0, static_cast<std::size_t>(size) * sizeof(VlcEntry));
  }
  vlc->used = static_cast<int32_t>(needed);
  return first;
}

int32_t FillVlcLevel(Vlc* vlc, int32_t table_bits, int32_t count, VlcSourceCode* codes,
                     int32_t flags) {
  if (table_bits < 0 || table_bits > kMaxTableBits || count < 0) return -1;
  if (count > 0 && codes == nullptr) return -1;
  const int32_t size = int32_t{1} << table_bits;
  const int32_t first = ReserveVlcEntries(vlc, size, flags & FixedTable);
  if (first < 0) return first;

  for (int32_t i = 0; i < count;) {
    VlcSourceCode& c = codes[i];
    if (c.length <= table_bits) {
      if (FillShortCode(vlc, first, table_bits, c, flags) < 0) return -1;
      ++i;
      continue;
    }
    // A zero-bit table cannot lead anywhere: no bits would be consumed.
    if (table_bits == 0) return -1;
    const uint32_t prefix = TopBits(c.code, table_bits);
    int32_t end = i;
    int32_t longest = 0;
    while (end < count && codes[end].length > table_bits &&
           TopBits(codes[end].code, table_bits) == prefix) {
      codes[end].length = static_cast<uint8_t>(codes[end].length - table_bits);
      codes[end].code <<= table_bits;
      longest = std::max<int32_t>(longest, codes[end].length);
      ++end;
    }
    const int32_t sub = std::min(longest, table_bits);
    const uint32_t j = (flags & LsbFirst) ? TopBits(BitReverse32(prefix), table_bits) : prefix;
    // Taken already: a shorter code is a prefix of this group's codes (which
    // of the two comes first depends on the sort, so check both ways).
    const VlcEntry taken = vlc->entries[first + j];
    if (taken.length != 0 || taken.symbol != 0) return -1;
    vlc->entries[first + j].length = static_cast<int16_t>(-sub);
    const int32_t index = FillVlcLevel(vlc, sub, end - i, codes + i, flags);
    if (index < 0) return index;
    if (index > std::numeric_limits<int16_t>::max()) return -1;
    // Located again by its index: the recursion may have moved the entries.
    vlc->entries[first + j].symbol = static_cast<int16_t>(index);
    i = end;
  }

  for (int32_t k = 0; k < size; ++k) {
    VlcEntry& e = vlc->entries[first + k];
    if (e.length == 0) e.symbol = -1;
  }
  return first;
}

int32_t MakeVlcTable(Vlc* vlc, int32_t root_bits, int32_t count, const void* lengths,
                     int32_t lengths_stride, int32_t lengths_size, const void* codes,
                     int32_t codes_stride, int32_t codes_size, const void* symbols,
                     int32_t symbols_stride, int32_t symbols_size, int32_t flags) {
  if (vlc == nullptr) return -1;
  const bool fixed = (flags & FixedTable) != 0;
  vlc->root_bits = root_bits;
  if (!fixed) {
    vlc->entries = nullptr;
    vlc->used = 0;
    vlc->capacity = 0;
  }
  if (root_bits < 0 || root_bits > kMaxTableBits || count < 0) return -1;
  if (count > 0 &&
      (lengths == nullptr || codes == nullptr || !IsElementSize(lengths_size) ||
       !IsElementSize(codes_size) || (symbols != nullptr && !IsElementSize(symbols_size))))
    return -1;
  if (fixed && (count > kFixedModeMaxCodes || vlc->entries == nullptr || vlc->capacity < 0))
    return -1;

  // Working list of codes: heap in the growing mode, a fixed area otherwise.
  struct FreeDeleter {
    void operator()(VlcSourceCode* p) const { MemFree(p); }
  };
  std::unique_ptr<VlcSourceCode, FreeDeleter> heap_codes;
  std::array<VlcSourceCode, kFixedModeMaxCodes> fixed_codes;
  VlcSourceCode* work = fixed_codes.data();
  if (!fixed) {
    heap_codes.reset(static_cast<VlcSourceCode*>(
        MemAllocZeroedArray(static_cast<std::size_t>(count) + 1, sizeof(VlcSourceCode))));
    if (!heap_codes) return -1;
    work = heap_codes.get();
  }

  // Appends code i when its length is in (min_length, max_length]; fails on
  // a value that does not fit its length.
  int32_t gathered = 0;
  const auto gather = [&](int32_t i, int32_t min_length, int32_t max_length) {
    const auto length =
        static_cast<int32_t>(ReadElement(lengths, i, lengths_stride, lengths_size) & 0xFF);
    if (length <= min_length || length > max_length) return true;
    const uint32_t value = ReadElement(codes, i, codes_stride, codes_size);
    if (uint64_t{value} >= (uint64_t{1} << length)) return false;
    VlcSourceCode& c = work[gathered++];
    c.length = static_cast<uint8_t>(length);
    c.code = (flags & LsbFirst) ? BitReverse32(value) : value << (32 - length);
    // One byte, or the low 16 bits of a wider element.
    c.symbol = static_cast<uint16_t>(symbols ? ReadElement(symbols, i, symbols_stride, symbols_size)
                                             : static_cast<uint32_t>(i));
    return true;
  };

  // Long codes first, sorted so that codes sharing a root entry stand
  // together; then the codes that fit the root table, in input order.
  for (int32_t i = 0; i < count; ++i) {
    const auto length =
        static_cast<int32_t>(ReadElement(lengths, i, lengths_stride, lengths_size) & 0xFF);
    if (length > root_bits && (length > 3 * root_bits || length > 32)) return -1;
    if (!gather(i, root_bits, 32)) return -1;
  }
  std::sort(work, work + gathered, [](const VlcSourceCode& a, const VlcSourceCode& b) {
    return CompareVlcSourceCodes(&a, &b) < 0;
  });
  for (int32_t i = 0; i < count; ++i)
    if (!gather(i, 0, root_bits)) return -1;

  if (!fixed) {
    const int32_t result = FillVlcLevel(vlc, root_bits, gathered, work, flags);
    if (result < 0) {
      MemFreeAndNull(&vlc->entries);
      return result;
    }
    return 0;
  }

  Vlc local = *vlc;
  local.used = 0;
  const int32_t result = FillVlcLevel(&local, root_bits, gathered, work, flags);
  if (result < 0 || local.used != local.capacity) return -1;
  *vlc = local;
  return 0;
}

void ReleaseVlcTable(Vlc* vlc) {
  if (vlc == nullptr || vlc->entries == nullptr) return;
  MemFreeAndNull(&vlc->entries);
}

void* MemAllocZeroed(std::size_t size) {
  void* p = std::calloc(1, size);
  if (p == nullptr && size == 0) p = std::calloc(1, 1);
  return p;
}

void* MemAllocZeroedArray(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  return MemAllocZeroed(count * size);
}

void* MemRealloc(void* ptr, std::size_t size) { return std::realloc(ptr, size == 0 ? 1 : size); }

void* MemReallocArray(void* ptr, std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
    MemFree(ptr);
    return nullptr;
  }
  void* p = MemRealloc(ptr, count * size);
  if (p == nullptr) MemFree(ptr);
  return p;
}

void MemFree(void* ptr) { std::free(ptr); }

void MemFreeAndNull(void* ptr_to_ptr) {
  // The slot may hold any object pointer type: copy it as bytes.
  void* p;
  std::memcpy(&p, ptr_to_ptr, sizeof p);
  void* const none = nullptr;
  std::memcpy(ptr_to_ptr, &none, sizeof none);
  MemFree(p);
}
