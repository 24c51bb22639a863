#pragma once
// How many pool workers each codec runs: what the adapters ask for in
// LowlatencyConfig::thread_count, and what a codec's Init starts from that
// request and the processor count.

#include <algorithm>
#include <cstdint>

// The encoder adapter asks for one worker per 256 lines, at least one.
constexpr int32_t EncoderThreadRequest(uint32_t height) {
  return static_cast<int32_t>(std::max<uint32_t>(height >> 8, 1));
}
// The decoder adapter asks for four, whatever the picture.
inline constexpr int32_t kDecoderThreadRequest = 4;

// The encoder codes interlaced pictures of up to this many lines on at most
// kSmallInterlacedWorkers workers.
inline constexpr int32_t kSmallInterlacedHeight = 1080;
inline constexpr int32_t kSmallInterlacedWorkers = 4;

// The workers a codec starts: the request raised to 2, then limited by the
// processors the system reports and by `limit`. Never below 1, even on a
// system that reports no processor: a frame waits on what its workers do.
constexpr int32_t PoolWorkerCount(int32_t requested, int32_t processors,
                                  int32_t limit = INT32_MAX) {
  return std::max(std::min({std::max(requested, 2), processors, limit}), 1);
}
