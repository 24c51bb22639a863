#pragma once
// Processor feature detection for the SIMD kernels.
//
// Detection runs once per process. The flags a codec sees are the detected
// ones ANDed with a mask; the mask can only remove features, and it is set
// only by tests and benchmarks (never reachable from the plug-in exports).

#include <cstdint>

namespace qo {

enum CpuFlags : uint32_t {
  kCpuAvx2 = 1u << 0,  // AVX2 in CPUID leaf 7 and YMM state saved by the OS
};

// Detected features, without the mask.
uint32_t DetectedCpuFlags();

// Detected features with the mask applied: what codecs should use.
uint32_t EffectiveCpuFlags();

// Mask out features (tests and benchmarks). ~0u restores full dispatch.
void SetCpuFlagsMask(uint32_t mask);

}  // namespace qo
