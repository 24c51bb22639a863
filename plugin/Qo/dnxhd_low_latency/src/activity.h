#pragma once
// Block activity kernels (16-bit form) for the frame analysis passes.
//
// Activity of a block of 64 int16 values c with predictor p: d = c[0] - p
// (16-bit wrap); S[j] = |j == 0 ? d : c[j]| + |c[j+16]| + |c[j+32]| + |c[j+48]|
// modulo 65536 (|-32768| = 32768); then acc[i] += S[i] + S[i+4] and
// acc[4+i] += S[8+i] + S[12+i] for i = 0..3, modulo 2^32. A null acc adds
// nothing.

#include <cstdint>

// Forward DCT exactly as the DctKernels forward kernel, plus the activity of
// its output block (natural order).
using ForwardDctActivityFn = void (*)(const int16_t* in, int16_t* out, uint32_t* acc,
                                      int16_t dc_pred, const int16_t* matrix,
                                      const int16_t* matrix_t);
// Activity of a stored block.
using BlockActivityFn = void (*)(const int16_t* coef, uint32_t* acc, int16_t dc_pred);

struct ActivityKernels {
  ForwardDctActivityFn forward_activity = nullptr;
  BlockActivityFn block_activity = nullptr;
};

// One instruction set each (activity_scalar.cpp, activity_avx2.cpp; the AVX2 one on
// x86-64 builds only, to run only when qo::kCpuAvx2 is in the effective flags).
void InitActivityKernelsScalar(ActivityKernels& k);
void InitActivityKernelsAvx2(ActivityKernels& k);
// The family's init: scalar in every slot, then each instruction set that
// cpu_flags (qo::CpuFlags) allow.
void InitActivityKernels(ActivityKernels& k, uint32_t cpu_flags);
