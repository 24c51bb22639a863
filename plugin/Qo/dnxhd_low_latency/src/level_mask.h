#pragma once
// Nonzero masks of quantised blocks, for the row coder.
//
// For each of `blocks` consecutive blocks of 64 int16 levels (scan order),
// bit i of masks[b] is set exactly when value i of block b is not 0. The
// kernels read 128 bytes per block and write exactly `blocks` masks; no
// alignment is needed.

#include <cstdint>

using NonzeroMasksFn = void (*)(const int16_t* levels, int32_t blocks, uint64_t* masks);

struct LevelMaskKernels {
  NonzeroMasksFn nonzero_masks = nullptr;
};

// One instruction set each (level_mask_scalar.cpp, level_mask_avx2.cpp; the AVX2 one on
// x86-64 builds only, to run only when qo::kCpuAvx2 is in the effective flags).
void InitLevelMaskKernelsScalar(LevelMaskKernels& k);
void InitLevelMaskKernelsAvx2(LevelMaskKernels& k);
// The family's init: scalar in every slot, then each instruction set that
// cpu_flags (qo::CpuFlags) allow.
void InitLevelMaskKernels(LevelMaskKernels& k, uint32_t cpu_flags);
