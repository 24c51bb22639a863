// The activity family's kernel init.

#include "activity.h"

#include "cpu.h"
#include "simd.h"

// Fills both kernel slots with the scalar versions first, because the AVX2 init overwrites them.
void InitActivityKernels(ActivityKernels& k, [[maybe_unused]] uint32_t cpu_flags) {
  InitActivityKernelsScalar(k);
#if QO_X86_64
  if (cpu_flags & qo::kCpuAvx2) InitActivityKernelsAvx2(k);
#endif
}
