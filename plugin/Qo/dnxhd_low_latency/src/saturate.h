/*
 * Clamps a 64-bit value to the int32 range before the cast, so 2^31 gives 2147483647, not
 * -2147483648.
 */
#pragma once
// Narrowing that saturates instead of wrapping.

#include <algorithm>
#include <cstdint>
#include <limits>

constexpr int32_t SaturateToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}
