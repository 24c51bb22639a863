#pragma once
// Entry counts of the code tables in cid_tables.h, for the code that builds
// and reads them on both sides.

#include <cstdint>

// AC codes: one per symbol, the end-of-block symbol among them; each symbol
// has two bytes in ac_symbols (level code, flags).
inline constexpr int32_t kAcCodeCount = 257;
inline constexpr int32_t kAcSymbolBytes = 2 * kAcCodeCount;
// Run codes, one for each run length 1 to 62.
inline constexpr int32_t kRunCodeCount = 62;
// DC codes, one per size category: 0 to 11 (8-bit), 0 to 13 (10-bit).
inline constexpr int32_t kDcCodeCount8Bit = 12;
inline constexpr int32_t kDcCodeCount10Bit = 14;
