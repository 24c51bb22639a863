// Nonzero-mask kernel selection.

#include "level_mask.h"

#include "cpu.h"

LevelMaskKernels SelectLevelMaskKernels(uint32_t cpu_flags) {
  LevelMaskKernels k;
  InitLevelMaskKernelsScalar(k);
  if (cpu_flags & qo::kCpuAvx2) InitLevelMaskKernelsAvx2(k);
  return k;
}
