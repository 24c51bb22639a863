#pragma once
// VC-3 compression-ID profiles: geometry, sizes, weight matrices and the DC,
// AC and run code tables of each ID. Constant data shared by every codec.

#include <cstdint>

struct CidProfile {
  int32_t compression_id;
  int32_t width;        // 0 on the variable-size rows 1270..1274
  int32_t height;       // 0 on 1270..1274
  int32_t frame_bytes;  // 0 on 1270..1274
  int32_t unit_bytes;   // one field on interlaced rows, else the frame
  uint16_t flags;       // bit 0 interlaced; bit 1 only 1260; bit 2 chroma = luma weights
  int32_t level_high_bits;
  int32_t sample_bits;
  int32_t eob_symbol;
  const uint8_t* luma_weights;    // [64], zig-zag scan order
  const uint8_t* chroma_weights;  // [64]
  // Entry counts: cid_table_sizes.h.
  const uint8_t* dc_codes;  // [kDcCodeCount10Bit] 10-bit, [kDcCodeCount8Bit] 8-bit
  const uint8_t* dc_lengths;
  const uint16_t* ac_codes;    // [kAcCodeCount], right-aligned
  const uint8_t* ac_lengths;   // [kAcCodeCount]
  const uint8_t* ac_symbols;   // [kAcSymbolBytes]: level code, flags (bit 0 escape, bit 1 run
                               // follows)
  const uint16_t* run_codes;   // [kRunCodeCount]
  const uint8_t* run_lengths;  // [kRunCodeCount]
  const uint8_t* run_values;   // [kRunCodeCount]
  int32_t bit_rates[5];
  int32_t packet_scale_num;
  int32_t packet_scale_den;
};

constexpr int kCidProfileCount = 20;
extern const CidProfile cid_profiles[kCidProfileCount];

// Index 0..19 of the first row with this ID, or -1.
int32_t FindCidProfileIndex(int32_t compression_id);
// The row with this ID, or null.
const CidProfile* FindCidProfile(int32_t compression_id);
// frame_bytes of the row, or -1.
int32_t GetCidFrameSize(int32_t compression_id);
// Bit 0 of the row's flags, or -1.
int32_t IsCidInterlaced(int32_t compression_id);
