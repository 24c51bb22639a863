#pragma once
// Quantiser kernel family.
//
// For each of the 64 positions: p = mult[k] * src[k] (32-bit, mult <= 528),
// L = (p >> 9) + (p < 0), dst[k] = L saturated to int16. An exact negative
// multiple of 512 therefore loses one more step toward zero.
// When acc is not null, |L| (with L at position 0 replaced by L - dc_pred, all
// unsaturated 32-bit values) is added to lane (k % 4) + 4 * ((k % 16) / 8),
// modulo 2^32.

#include <cstdint>

using QuantizeBlockFn = void (*)(const int16_t* src, int16_t* dst, const uint16_t* mult,
                                 uint32_t* acc, int32_t dc_pred);

struct QuantKernels {
  QuantizeBlockFn quantize = nullptr;
};

// One instruction set each (quant_scalar.cpp, quant_avx2.cpp; the AVX2 one on
// x86-64 builds only, to run only when qo::kCpuAvx2 is in the effective flags).
void InitQuantKernelsScalar(QuantKernels& k);
void InitQuantKernelsAvx2(QuantKernels& k);
// The family's init: scalar in every slot, then each instruction set that
// cpu_flags (qo::CpuFlags) allow.
void InitQuantKernels(QuantKernels& k, uint32_t cpu_flags);
