// The nonzero-mask family's kernel init.

#include "level_mask.h"

#include "cpu.h"
#include "simd.h"

void InitLevelMaskKernels(LevelMaskKernels& k, [[maybe_unused]] uint32_t cpu_flags) {
  InitLevelMaskKernelsScalar(k);
#if QO_X86_64
  // Must follow the scalar init, which writes the same slot and would undo the AVX2 choice.
  if (cpu_flags & qo::kCpuAvx2) InitLevelMaskKernelsAvx2(k);
#endif
}
