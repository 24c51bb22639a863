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

void InitLevelMaskKernelsScalar(LevelMaskKernels& k);
void InitLevelMaskKernelsAvx2(LevelMaskKernels& k);
// Scalar in every slot, then AVX2 where cpu_flags (qo::CpuFlags) allow.
LevelMaskKernels SelectLevelMaskKernels(uint32_t cpu_flags);
