// Activity kernel selection.

#include "activity.h"

#include "cpu.h"

ActivityKernels SelectActivityKernels(uint32_t cpu_flags) {
  ActivityKernels k;
  InitActivityKernelsScalar(k);
  if (cpu_flags & qo::kCpuAvx2) InitActivityKernelsAvx2(k);
  return k;
}
