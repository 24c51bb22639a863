#pragma once
// The one home of the compile-time checks that SIMD code depends on.
//
// QO_X86_64 is 1 when building for x86-64, else 0. The AVX2 translation units
// compile only then, and the kernel dispatch names their init functions only
// then. QO_AVX2 marks a function (or a template) for AVX2 code generation:
// only the AVX2 translation units use it, on their own functions, so that no
// inline code shared with scalar callers is ever built for AVX2. A function
// so marked runs only after the CPU flags (cpu.h) have shown AVX2.

#if defined(__x86_64__) || defined(_M_X64)
#define QO_X86_64 1
#else
#define QO_X86_64 0
#endif

#if QO_X86_64
#define QO_AVX2 __attribute__((target("avx2")))
#endif
