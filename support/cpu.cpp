/*
 * Turns CPUID and XCR0 readings into a cached flag word, which each effective query ANDs with the
 * current mask, so a mask change shows at the next call without detecting again.
 */
#include "cpu.h"

#include <atomic>

#include "simd.h"

#if QO_X86_64
#include <cpuid.h>
#endif

namespace qo {
namespace {

std::atomic<uint32_t> g_cpu_mask{~0u};

#if QO_X86_64
// Executes an instruction that faults unless the OS has enabled XSAVE, so Detect tests the OSXSAVE
// bit first.
uint64_t ReadXcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t{edx} << 32) | eax;
}
#endif

uint32_t Detect() {
  uint32_t flags = 0;
#if QO_X86_64
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return 0;
  // XMM (bit 1) and YMM (bit 2) state must both be saved by the OS.
  if ((ReadXcr0() & 0x6) != 0x6) return 0;
  // __cpuid_count does not check the leaf number itself, so the highest supported leaf is checked
  // here.
  if (__get_cpuid_max(0, nullptr) < 7) return 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  if (ebx & (1u << 5)) flags |= kCpuAvx2;
#endif
  return flags;
}

}  // namespace

uint32_t DetectedCpuFlags() {
  static const uint32_t flags = Detect();
  return flags;
}

uint32_t EffectiveCpuFlags() {
  // Relaxed order is enough because the mask publishes no other data.
  return DetectedCpuFlags() & g_cpu_mask.load(std::memory_order_relaxed);
}

void SetCpuFlagsMask(uint32_t mask) { g_cpu_mask.store(mask, std::memory_order_relaxed); }

}  // namespace qo
