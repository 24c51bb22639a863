// The quantiser family's kernel init.

#include "quant.h"

#include "cpu.h"
#include "simd.h"

void InitQuantKernels(QuantKernels& k, [[maybe_unused]] uint32_t cpu_flags) {
  InitQuantKernelsScalar(k);
#if QO_X86_64
  if (cpu_flags & qo::kCpuAvx2) InitQuantKernelsAvx2(k);
#endif
}
