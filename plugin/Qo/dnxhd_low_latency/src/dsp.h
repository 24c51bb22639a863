#pragma once
// The codec's kernel table (DSP context): one table of every kernel family,
// filled once when a codec object is constructed and read-only after that.
//
// Each family fills its own slots with its init (InitDctKernels and the
// others): scalar first, then every instruction set that the CPU flags
// allow, each from its own file. A new instruction set is one new file per
// family and one line in each family's init; a new family is one member here
// and one line in SelectKernels. Kernels are called through the table per
// block or per row; no slot is ever null.

#include <cstdint>

#include "activity.h"
#include "dct.h"
#include "level_mask.h"
#include "quant.h"

struct DspContext {
  DctKernels dct;
  QuantKernels quant;
  ActivityKernels activity;
  LevelMaskKernels level_mask;  // the row coder's nonzero masks
};

// Every family's init with the same cpu_flags (qo::CpuFlags). Codecs pass
// qo::EffectiveCpuFlags(); tests pass a level of their own.
DspContext SelectKernels(uint32_t cpu_flags);

// The table of the free-standing entry points that belong to no codec object
// (ForwardDct8x8, InverseDct8x8, the activity invoker without an encoder):
// selected with qo::EffectiveCpuFlags() at the first call, then fixed for the
// life of the process.
const DspContext& ProcessKernels();
