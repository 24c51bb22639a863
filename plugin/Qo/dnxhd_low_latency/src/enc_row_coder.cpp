// Row coder: the quantised levels of one macroblock row as a coded row of
// groups of eight macroblocks, each group led by its 16-bit byte count.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "DNXHDEncoder.h"
#include "bit_depth.h"
#include "cid_table_sizes.h"
#include "enc_bit_writer.h"
#include "macroblock.h"
#include "saturate.h"

namespace {

// Worst-case bytes of one group: the 2-byte count and eight macroblocks of a
// 12-bit header and eight blocks, each with the longest DC code and
// difference, 63 escaped AC levels of the longest code (no run codes: a run
// saves more positions than its code costs) and the end-of-block code.
//   8-bit:  12 + 8 * (6 + 11 + 63 * (16 + 1 + 4) + 3) = 10,756 bits per macroblock
//   10-bit: 12 + 8 * (7 + 13 + 63 * (16 + 1 + 6) + 4) = 11,796 bits per macroblock
constexpr int64_t kMaxGroupBytes8 = 2 + 10756;
constexpr int64_t kMaxGroupBytes10 = 2 + 11796;

// Worst-case bytes of one group at the top index, 63 (from 56 on every AC
// multiplier is 0, so every AC level is 0): the 2-byte count and eight
// macroblocks of a 12-bit header and eight blocks, each the longest DC code
// with its difference bits and the end-of-block code. The DC difference is
// limited to the table's largest category whatever the samples are, so this
// holds for any picture.
//   8-bit (1237, 1242, 1273): category 11, 6 + 11 bits; end of block 3 bits:
//     12 + 8 * (6 + 11 + 3) = 172 bits a macroblock
//   10-bit (1235, 1241): category 13, 7 + 13 bits; end of block 4 bits:
//     12 + 8 * (7 + 13 + 4) = 204 bits a macroblock
// Eight macroblocks fill whole bytes, so a group needs no padding bits.
constexpr int64_t kTopIndexGroupBytes8 = 2 + 172;
constexpr int64_t kTopIndexGroupBytes10 = 2 + 204;

// Everything the block coder reads, gathered once per row. Codes and their
// lengths are packed into one word each: code << 5 | length.
struct RowTables {
  const uint8_t* dc_codes;
  const uint8_t* dc_lengths;
  // AC index a: the code with room for the sign bit, (code << 1) << 5, and
  // its length with the sign, length + 1.
  uint32_t ac[kAcVlcIndices];
  // Indexed by run 0 to 62; run 0 has no code (0).
  uint32_t run[kRunCodeCount + 1];
  uint64_t eob_code;
  int32_t eob_length;
  int32_t high_bits;
  uint32_t high_mask;
  uint32_t max_level;   // largest magnitude the escape can carry
  int32_t max_dc_diff;  // largest |d| of the DC code table
};

constexpr uint32_t kLengthBits = 5;
constexpr uint32_t kLengthMask = (1u << kLengthBits) - 1;

// One block: DC difference against the component's predictor, then the
// nonzero AC levels up to the last one, then the end-of-block code.
// `nonzero` has bit i set for each nonzero level i: walking its set bits
// finds the runs without a branch per position, and trailing zeros cost
// nothing.
inline void EncodeBlock(BitWriter& w, const RowTables& t, const int16_t* block, uint64_t nonzero,
                        int32_t& pred) {
  // The transform keeps DC levels within the table's categories; should one
  // be out of reach anyway, the difference is limited and the predictor
  // follows what was coded, so the row stays well-formed.
  const int32_t dc = static_cast<uint16_t>(block[0]);
  int32_t d = static_cast<int16_t>(static_cast<uint16_t>(dc - pred));
  if (d > t.max_dc_diff || d < -t.max_dc_diff) [[unlikely]] {
    d = std::clamp(d, -t.max_dc_diff, t.max_dc_diff);
    pred += d;
  } else {
    pred = dc;
  }
  const uint32_t mag = static_cast<uint32_t>(d < 0 ? -d : d);
  const int32_t n = std::bit_width(mag);
  // The n difference bits: d, or d - 1 + 2^n for a negative d (no bits for 0).
  const uint32_t diff = static_cast<uint32_t>(d < 0 ? d - 1 : d) & ((1u << n) - 1);
  const uint64_t bits = (static_cast<uint64_t>(t.dc_codes[n]) << n) | diff;
  const int32_t len = t.dc_lengths[n] + n;

  nonzero &= ~uint64_t{1};
  if (nonzero == 0) {
    w.Put((bits << t.eob_length) | t.eob_code, len + t.eob_length);
    return;
  }
  w.Put(bits, len);

  int32_t previous = 0;
  do {
    const int32_t i = std::countr_zero(nonzero);
    nonzero &= nonzero - 1;
    const int32_t run = i - previous - 1;
    previous = i;
    const int32_t level = block[i];
    const uint32_t sign = static_cast<uint32_t>(level) >> 31;
    const uint32_t m = std::min(static_cast<uint32_t>(level < 0 ? -level : level), t.max_level);
    const bool escaped = m > 64;
    const uint32_t a = 2 * ((m - 1) & 63) + (run > 0 ? 1u : 0u) + (escaped ? 128u : 0u);
    // Code and sign, then the high part and the run code, each of which may
    // be empty: at most 17 + 6 + 16 bits, one store.
    const uint32_t ac = t.ac[a];
    uint64_t entry = (ac >> kLengthBits) | sign;
    int32_t length = static_cast<int32_t>(ac & kLengthMask);
    if (escaped) [[unlikely]] {
      entry = (entry << t.high_bits) | (((m - 1) >> 6) & t.high_mask);
      length += t.high_bits;
    }
    const uint32_t rc = t.run[run];
    const auto rl = static_cast<int32_t>(rc & kLengthMask);
    entry = (entry << rl) | (rc >> kLengthBits);
    w.Put(entry, length + rl);
  } while (nonzero != 0);
  w.Put(t.eob_code, t.eob_length);
}

// Bytes of a row of mb_cols macroblocks whose groups take group_bytes each.
int32_t RowOfGroups(int32_t mb_cols, int64_t group_bytes) {
  const int64_t groups =
      (std::max<int64_t>(mb_cols, 0) + kGroupMacroblocks - 1) / kGroupMacroblocks;
  return SaturateToInt32(groups * group_bytes);
}

}  // namespace

int32_t DNXHDEncoder::MaxSliceBytes(int32_t mb_cols, bool ten_bit) {
  return RowOfGroups(mb_cols, ten_bit ? kMaxGroupBytes10 : kMaxGroupBytes8);
}

int32_t DNXHDEncoder::TopIndexSliceBytes(int32_t mb_cols, bool ten_bit) {
  return RowOfGroups(mb_cols, ten_bit ? kTopIndexGroupBytes10 : kTopIndexGroupBytes8);
}

namespace {

// Codes a row group by group. levels_of(g, real) gives the levels of group
// g's `real` macroblocks of the row (512 each; the rest of the group is
// padding).
template <class LevelsOf>
int32_t CodeRow(const DNXHDEncoder& enc, BitWriter& row_writer, uint32_t qscale,
                LevelsOf&& levels_of) {
  // A local copy: stores through the byte buffer could alias the caller's
  // writer, which would keep the accumulator in memory for the whole row.
  BitWriter writer = row_writer;
  const int32_t row_start = writer.index;
  const int32_t dc_start = DcPredictorReset(enc.ten_bit);
  int32_t dc_pred[3] = {dc_start, dc_start, dc_start};

  const CidProfile& p = *enc.profile;
  RowTables t{};
  t.dc_codes = p.dc_codes;
  t.dc_lengths = p.dc_lengths;
  // Codes of at most 16 bits and lengths of at most 17 with the sign
  // (Init's tables), so each pair fits one word.
  for (int32_t a = 0; a < kAcVlcIndices; ++a) {
    t.ac[a] =
        (enc.ac_vlc_codes[a] << 1 << kLengthBits) | ((enc.ac_vlc_lengths[a] + 1) & kLengthMask);
  }
  t.run[0] = 0;
  for (int32_t r = 1; r <= kRunCodeCount; ++r) {
    t.run[r] =
        (enc.run_vlc_codes[r - 1] << kLengthBits) | (enc.run_vlc_lengths[r - 1] & kLengthMask);
  }
  t.eob_code = p.ac_codes[p.eob_symbol];
  t.eob_length = p.ac_lengths[p.eob_symbol];
  t.high_bits = p.level_high_bits;
  t.high_mask = (1u << p.level_high_bits) - 1;
  t.max_level = 64u << p.level_high_bits;
  t.max_dc_diff = (1 << MaxDcSize(enc.ten_bit)) - 1;

  // 11-bit scale, then the reserved 0 bit.
  const uint64_t mb_header = static_cast<uint64_t>(qscale & 0x7FF) << 1;
  // A padding macroblock's block: DC equal to the predictor (category 0), no
  // AC levels.
  const uint64_t empty_block = (static_cast<uint64_t>(p.dc_codes[0]) << t.eob_length) | t.eob_code;
  const int32_t empty_block_length = p.dc_lengths[0] + t.eob_length;

  const int32_t cols = std::max(enc.mb_cols, 0);
  const int32_t groups = (cols + kGroupMacroblocks - 1) / kGroupMacroblocks;
  uint64_t masks[kGroupMacroblocks * kBlocksPerMb];
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t group_start = writer.index;
    const int32_t real = std::min(kGroupMacroblocks, cols - g * kGroupMacroblocks);
    const int16_t* mb = levels_of(g, real);
    enc.dsp.level_mask.nonzero_masks(mb, 8 * real, masks);
    const uint64_t* mask = masks;
    writer.Put(0, 16);
    for (int32_t i = 0; i < kGroupMacroblocks; ++i) {
      writer.Put(mb_header, 12);
      if (i < real) {
        for (int32_t b = 0; b < kBlocksPerMb; ++b, mb += kBlockValues) {
          EncodeBlock(writer, t, mb, *mask++, dc_pred[enc.block_component[b & 3]]);
        }
      } else {
        for (int32_t b = 0; b < kBlocksPerMb; ++b) writer.Put(empty_block, empty_block_length);
      }
    }
    writer.AlignToByte();
    const int32_t count = (writer.index - group_start) / 8 - 2;
    writer.PatchByte(group_start / 8, static_cast<uint8_t>(count >> 8));
    writer.PatchByte(group_start / 8 + 1, static_cast<uint8_t>(count));
  }
  writer.Flush();
  row_writer = writer;
  return (writer.index - row_start) / 8;
}

}  // namespace

int32_t DNXHDEncoder::EncodeSliceRow(BitWriter& writer, int32_t field, int32_t slice,
                                     uint32_t qscale, int32_t q, bool quantize) {
  if (quantize) QuantizeSlice(field, slice, qscale, q);
  const int16_t* row = levels[field].get() + MbRowStart(width, slice);
  return CodeRow(*this, writer, qscale, [row](int32_t g, int32_t) {
    return row + ptrdiff_t{kGroupMacroblocks} * kMbValues * g;
  });
}

int32_t DNXHDEncoder::TransformAndEncodeSliceRow(BitWriter& writer,
                                                 const LowlatencyPicture& picture, int32_t field,
                                                 int32_t slice, uint32_t qscale, int32_t q) {
  alignas(32) int16_t group_coef[kGroupMacroblocks * kMbValues];
  alignas(32) int16_t group_levels[kGroupMacroblocks * kMbValues];
  return CodeRow(*this, writer, qscale, [&](int32_t g, int32_t real) {
    TransformMacroblocks(picture, field, slice, kGroupMacroblocks * g, real, group_coef);
    QuantizeMacroblocks(group_coef, group_levels, real, qscale, q);
    return static_cast<const int16_t*>(group_levels);
  });
}
