// Fuzz harness: MakeVlcTable with arbitrary code lists, element sizes,
// strides, symbols and flags, in the growing and in the fixed-table mode.
//
// Every array the builder reads, and the preset entries it builds into, has
// exactly the bytes its count and stride describe. A successful build must
// give a table whose every second-level reference stays inside the entries
// handed out and, for codes read most significant bit first, finds each
// code of the list with its length and symbol; a failed one leaves a growing
// table empty and the record of a preset one as it was.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "vlc.h"

namespace qo_fuzz_vlc_builder {

constexpr int32_t kMaxRootBits = 16;  // 2^16 entries: enough, and bounded
constexpr int32_t kMaxCount = 2048;
constexpr int32_t kMaxFixedCapacity = 1 << 17;

// An array of `count` elements of `size` bytes, `stride` bytes apart.
struct Elements {
  Elements(int32_t count, int32_t stride, int32_t size) : stride(stride), size(size) {
    const int64_t bytes = count > 0 ? int64_t{count - 1} * stride + size : 0;
    storage.assign(static_cast<size_t>(bytes > 0 ? bytes : 0), 0xEE);
  }
  void Set(int32_t i, uint32_t value) {
    // Overlapping elements (stride below size) keep the last write.
    std::memcpy(storage.data() + static_cast<size_t>(i) * stride, &value,
                static_cast<size_t>(size < 4 ? size : 4));
  }
  const void* Data() const { return storage.empty() ? nullptr : storage.data(); }
  std::vector<uint8_t> storage;
  int32_t stride;
  int32_t size;
};

int32_t ElementSize(uint32_t selector) {
  static constexpr int32_t kSizes[] = {1, 2, 4, 3};  // 3 is no valid size
  return kSizes[selector & 3];
}

// Walks every table reachable from the root: each reference lands inside the
// entries handed out, each code fits its table, empty entries carry -1.
void CheckStructure(const Vlc& vlc, int32_t first, int32_t bits, int depth) {
  QO_FUZZ_CHECK(depth <= 4 && bits >= 0 && bits <= 30);
  QO_FUZZ_CHECK(first >= 0 && int64_t{first} + (int64_t{1} << bits) <= vlc.used);
  for (int32_t i = 0; i < (1 << bits); ++i) {
    const VlcEntry& e = vlc.entries[first + i];
    if (e.length > 0) {
      QO_FUZZ_CHECK(e.length <= bits);
    } else if (e.length == 0) {
      QO_FUZZ_CHECK(e.symbol == -1);
    } else {
      QO_FUZZ_CHECK(e.symbol > first);
      CheckStructure(vlc, e.symbol, -e.length, depth + 1);
    }
  }
}

// Follows a left-aligned code of `length` bits through the table.
void CheckFindsCode(const Vlc& vlc, uint32_t code, int32_t length, int16_t symbol) {
  int32_t first = 0;
  int32_t bits = vlc.root_bits;
  for (int depth = 0; depth <= 4; ++depth) {
    const uint32_t index = bits == 0 ? 0 : code >> (32 - bits);
    const VlcEntry& e = vlc.entries[first + static_cast<int32_t>(index)];
    if (e.length >= 0) {
      QO_FUZZ_CHECK(e.length == length && e.symbol == symbol);
      return;
    }
    QO_FUZZ_CHECK(length > bits);
    length -= bits;
    code = bits == 32 ? 0 : code << bits;
    first = e.symbol;
    bits = -e.length;
  }
  QO_FUZZ_CHECK(false);
}

int Run(const uint8_t* data, size_t size) {
  qo_fuzz::FuzzInput in(data, size);
  // Root bits 0 to 16 as given, 17 to 30 folded into 3 to 16 (larger tables
  // cost memory, not coverage), everything else passed on to be refused.
  int32_t root_bits = in.Take<int8_t>();
  if (root_bits > kMaxRootBits && root_bits <= 30) root_bits -= 14;
  const auto flags = in.Take<int32_t>();
  int32_t count = in.Take<int16_t>();
  if (count > kMaxCount) count %= kMaxCount;
  const auto sizes = in.Take<uint8_t>();
  const auto stride_extra = in.Take<uint8_t>();
  const int32_t lengths_size = ElementSize(sizes);
  const int32_t codes_size = ElementSize(sizes >> 2);
  const int32_t symbols_size = ElementSize(sizes >> 4);
  const bool with_symbols = (sizes & 0x40) != 0;
  // Strides from 0 (every code the same element) to the size plus 3.
  const auto stride = [&](int shift, int32_t element) {
    const int32_t extra = (stride_extra >> shift) & 3;
    return (sizes & 0x80) != 0 && extra == 3 ? 0 : element + extra;
  };
  const int32_t elements = count > 0 ? count : 0;
  Elements lengths(elements, stride(0, lengths_size), lengths_size);
  Elements codes(elements, stride(2, codes_size), codes_size);
  Elements symbols(elements, stride(4, symbols_size), symbols_size);

  const bool fixed = (flags & FixedTable) != 0;
  int32_t capacity = 0;
  if (fixed) capacity = in.Take<uint16_t>() % kMaxFixedCapacity * ((in.Take<uint8_t>() & 1) + 1);

  struct Code {
    int32_t length;
    uint32_t value;
    uint16_t symbol;
  };
  std::vector<Code> list(static_cast<size_t>(elements));
  for (int32_t i = 0; i < elements; ++i) {
    Code& c = list[static_cast<size_t>(i)];
    c.length = in.Take<uint8_t>();
    c.value = in.Take<uint32_t>();
    // Mostly values that fit their length; sometimes any bits.
    if (c.length < 32 && (c.length & 0x80) == 0 && (c.value & 0x80000000u) == 0)
      c.value &= (uint32_t{1} << c.length) - 1;
    c.symbol = with_symbols ? in.Take<uint16_t>() : static_cast<uint16_t>(i);
    lengths.Set(i, static_cast<uint32_t>(c.length));
    codes.Set(i, c.value);
    symbols.Set(i, c.symbol);
  }
  // What the builder reads back: the last write to each element, its low
  // byte as the length, the element as the code, one byte or 16 bits as the
  // symbol.
  const auto read = [](const Elements& e, int32_t i) {
    uint32_t v = 0;
    std::memcpy(&v, e.storage.data() + static_cast<size_t>(i) * e.stride,
                static_cast<size_t>(e.size < 4 ? e.size : 4));
    return e.size == 1 ? v & 0xFF : e.size == 2 ? v & 0xFFFF : v;
  };

  Vlc vlc;
  std::vector<VlcEntry> preset;
  if (fixed) {
    preset.assign(static_cast<size_t>(capacity > 0 ? capacity : 1), VlcEntry{0x5A5A, 0x5A5A});
    vlc.entries = preset.data();
    vlc.capacity = capacity;
    vlc.used = 7;
  }
  const int32_t result =
      MakeVlcTable(&vlc, root_bits, count, lengths.Data(), lengths.stride, lengths_size,
                   codes.Data(), codes.stride, codes_size, with_symbols ? symbols.Data() : nullptr,
                   symbols.stride, symbols_size, flags);
  QO_FUZZ_CHECK(result == 0 || result == -1);

  if (result != 0) {
    if (fixed) {
      // The preset entries may hold a partial build; the record is unchanged.
      QO_FUZZ_CHECK(vlc.entries == preset.data() && vlc.capacity == capacity && vlc.used == 7);
    } else {
      QO_FUZZ_CHECK(vlc.entries == nullptr);
    }
    return 0;
  }

  QO_FUZZ_CHECK(root_bits >= 0 && root_bits <= 30 && vlc.root_bits == root_bits);
  QO_FUZZ_CHECK(vlc.entries != nullptr && vlc.used <= vlc.capacity);
  if (fixed) QO_FUZZ_CHECK(vlc.entries == preset.data() && vlc.used == capacity);
  CheckStructure(vlc, 0, root_bits, 0);
  if ((flags & LsbFirst) == 0) {
    for (int32_t i = 0; i < count; ++i) {
      const auto length = static_cast<int32_t>(read(lengths, i) & 0xFF);
      if (length == 0) continue;
      const uint32_t value = read(codes, i);
      const auto symbol =
          static_cast<int16_t>(with_symbols ? read(symbols, i) : static_cast<uint32_t>(i));
      QO_FUZZ_CHECK(length <= 32 && uint64_t{value} < (uint64_t{1} << length));
      CheckFindsCode(vlc, length == 32 ? value : value << (32 - length), length, symbol);
    }
  }
  if (!fixed) ReleaseVlcTable(&vlc);
  return 0;
}

}  // namespace qo_fuzz_vlc_builder

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qo_fuzz_vlc_builder::Run(data, size);
}
