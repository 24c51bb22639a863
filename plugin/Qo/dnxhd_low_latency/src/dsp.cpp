// Kernel table selection.

#include "dsp.h"

#include "cpu.h"

DspContext SelectKernels(uint32_t cpu_flags) {
  DspContext ctx;
  InitDctKernels(ctx.dct, cpu_flags);
  InitQuantKernels(ctx.quant, cpu_flags);
  InitActivityKernels(ctx.activity, cpu_flags);
  InitLevelMaskKernels(ctx.level_mask, cpu_flags);
  return ctx;
}

const DspContext& ProcessKernels() {
  // Initialisation of a function-local static runs once even if several threads make the first
  // call together; the others wait for the finished table.
  static const DspContext kernels = SelectKernels(qo::EffectiveCpuFlags());
  return kernels;
}
