// Quantiser kernel selection.

#include "quant.h"

#include "cpu.h"

QuantKernels SelectQuantKernels(uint32_t cpu_flags) {
  QuantKernels k;
  InitQuantKernelsScalar(k);
  if (cpu_flags & qo::kCpuAvx2) InitQuantKernelsAvx2(k);
  return k;
}
