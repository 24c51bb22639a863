#pragma once
// 8x8 fixed-point DCT: the basis, the zig-zag scan and the kernel family.
//
// Blocks are 64 elements, row-major, no alignment required. Matrices are the
// basis M (row k = frequency k) and its transpose T, 64 int16 each, 32-byte
// aligned. Both directions: vertical pass first, +256 >> 9 and saturate, then
// horizontal pass, +16384 >> 15 and saturate. Every kernel is exact: the AVX2
// forms match the scalar forms bit for bit. Kernels use unaligned loads and
// stores, read exactly their 128-byte input block and the two matrices, and
// write exactly their output block (128 bytes, or 64 for 8-bit samples).
// The forward kernel takes (M, T) and the inverse kernels take the same pair,
// (M, T), in the same order; the matrices must hold the basis (entries within
// +-2009), which keeps every 32-bit sum exact.

#include <cstddef>
#include <cstdint>

// Natural index (8*v + u) of the coefficient at scan position s.
extern const uint8_t zigzag_scan[64];

// The basis M and its transpose T (row-major, 64 values each), constant data
// complete from load: the encoder side reads them, and every decoder copies
// them into its own pair. g_dct_matrix_ready is always true.
alignas(32) extern const int16_t g_dct_matrix[64];
alignas(32) extern const int16_t g_dct_matrix_t[64];
extern const bool g_dct_matrix_ready;

// in: sample block; out: coefficients in natural order.
using ForwardDctFn = void (*)(const int16_t* in, int16_t* out, const int16_t* matrix,
                              const int16_t* matrix_t);
// coef: natural order; out: 8x8 samples clamped to 0..255 (bytes).
using InverseDct8Fn = void (*)(const int16_t* coef, uint8_t* out, const int16_t* matrix,
                               const int16_t* matrix_t);
// coef: natural order; out: 8x8 samples clamped to 0..1023 (16-bit words).
using InverseDct10Fn = void (*)(const int16_t* coef, uint16_t* out, const int16_t* matrix,
                                const int16_t* matrix_t);

// The forward transform fused with the slice transform's load and store:
// src is the block's first sample in a picture plane, step the bytes from one
// of its lines to the next; lines 0 .. lines-1 (0 to 8) are read, the rest of
// the sample block is zero (src is not read when lines is 0). Samples are
// bytes (forward_scan8) or little-endian 16-bit words, each taken as at most
// `limit` (forward_scan16; forward_scan8 ignores it). out: the 64
// coefficients in scan order (out[s] = coefficient zigzag_scan[s]). The
// result is exactly ForwardDctFn's on that sample block, reordered.
using ForwardDctScanFn = void (*)(const uint8_t* src, ptrdiff_t step, int32_t lines, uint16_t limit,
                                  int16_t* out, const int16_t* matrix, const int16_t* matrix_t);
// The inverse transforms fused with the row decoder's store: the first
// `lines` rows (0 to 8) of the reconstructed block go to dst, dst + stride,
// ..., 8 bytes (inverse8_put) or 8 little-endian words (inverse10_put) each;
// nothing else is written. The samples are exactly InverseDct8Fn's or
// InverseDct10Fn's.
using InverseDctPutFn = void (*)(const int16_t* coef, uint8_t* dst, ptrdiff_t stride, int32_t lines,
                                 const int16_t* matrix, const int16_t* matrix_t);

struct DctKernels {
  ForwardDctFn forward = nullptr;
  InverseDct8Fn inverse8 = nullptr;
  InverseDct10Fn inverse10 = nullptr;
  ForwardDctScanFn forward_scan8 = nullptr;
  ForwardDctScanFn forward_scan16 = nullptr;
  InverseDctPutFn inverse8_put = nullptr;
  InverseDctPutFn inverse10_put = nullptr;
};

// The forward twins by name, so that the activity kernels can extend them.
// The AVX2 functions here and below exist on x86-64 builds only (QO_X86_64)
// and may run only when qo::kCpuAvx2 is in the effective flags.
void ForwardDct8x8Scalar(const int16_t* in, int16_t* out, const int16_t* matrix,
                         const int16_t* matrix_t);
void ForwardDct8x8Avx2(const int16_t* in, int16_t* out, const int16_t* matrix,
                       const int16_t* matrix_t);

// One instruction set each (dct_scalar.cpp, dct_avx2.cpp): overwrite the
// slots that set implements.
void InitDctKernelsScalar(DctKernels& k);
void InitDctKernelsAvx2(DctKernels& k);
// The family's init: scalar in every slot, then each instruction set that
// cpu_flags (qo::CpuFlags) allow.
void InitDctKernels(DctKernels& k, uint32_t cpu_flags);

// Free-standing transforms over g_dct_matrix / g_dct_matrix_t, through the
// process's kernel table (ProcessKernels, dsp.h). InverseDct8x8 clamps to
// 0..1023.
void ForwardDct8x8(const int16_t* in, int16_t* out);
void InverseDct8x8(const int16_t* coef, uint16_t* out);
