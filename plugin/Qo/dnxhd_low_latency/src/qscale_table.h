#pragma once
// The 64 quantiser scales that both codec halves share: 1 to 16, then each
// entry twice the one eight places before it, up to 1024.

#include <cstdint>
#include <vector>

inline constexpr int32_t kQscaleEntries = 64;

inline void FillQscaleTable(std::vector<uint32_t>& table) {
  table.resize(kQscaleEntries);
  for (int32_t i = 0; i < kQscaleEntries; ++i)
    table[i] = i < 16 ? static_cast<uint32_t>(i + 1) : 2 * table[i - 8];
}
