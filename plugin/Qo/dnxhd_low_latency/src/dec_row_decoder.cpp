// Row decoder: groups of eight macroblocks, each a quantiser scale and eight
// VLC-coded 8x8 blocks, dequantised, inverse transformed and written straight
// into the destination planes.
//
// The row comes from outside. Init checked the code tables (complete, two
// levels, code lengths within the limits of dec_bit_reader.h, symbols inside
// the profile's arrays), so no bit string leads outside a table; positions
// are checked before they index a block; the reader never reads outside the
// row. Damage is reported, never fatal: every group is decoded.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "DNXHDDecoder.h"
#include "dec_bit_reader.h"

// 10-bit samples are stored as the kernels' 16-bit words, which must be the
// little-endian words of the picture format.
static_assert(std::endian::native == std::endian::little);

namespace {

// One table lookup on a left-aligned look-ahead: the entry found and, in
// `length`, the code's whole length.
inline VlcEntry LookupCode(const VlcEntry* entries, uint32_t root_bits, uint32_t bits,
                           uint32_t& length) {
  VlcEntry e = entries[bits >> (32 - root_bits)];
  if (e.length >= 0) {
    length = static_cast<uint32_t>(e.length);
    return e;
  }
  const uint32_t sub = static_cast<uint32_t>(-e.length);
  e = entries[e.symbol + ((bits << root_bits) >> (32 - sub))];
  length = root_bits + static_cast<uint32_t>(e.length);
  return e;
}

// Block n's component: Y when bit 1 is clear, else Cb (bit 0 clear) or Cr.
constexpr int32_t BlockComponent(int32_t n) { return (n & 2) ? 1 + (n & 1) : 0; }

template <bool kBounded>
int32_t DecodeBlockBits(const DNXHDDecoder& dec, int32_t n, BitReader& reader, int16_t* coef,
                        const uint32_t* luma, const uint32_t* chroma, int32_t* dc_pred) {
  const CidProfile& profile = *dec.profile;
  const int32_t c = BlockComponent(n);
  const uint8_t* weights = c == 0 ? profile.luma_weights : profile.chroma_weights;
  const uint32_t* dequant = c == 0 ? luma : chroma;

  // DC: size code and difference bits from one look-ahead (7 + 13 bits).
  uint32_t bits = reader.template Peek<kBounded>();
  uint32_t length = 0;
  const VlcEntry dc = LookupCode(dec.dc_vlc.vlc.entries, kDcRootBits, bits, length);
  const int32_t size = dc.symbol;
  if (size < 0) {
    reader.Skip(length);
    return size;
  }
  if (size > 0) {
    const uint32_t v = (bits << length) >> (32 - size);
    const uint32_t diff = (v >> (size - 1)) ? v : v - ((1u << size) - 1);
    // Wrapping: a hostile row may push the predictor anywhere.
    dc_pred[c] = static_cast<int32_t>(static_cast<uint32_t>(dc_pred[c]) + diff);
  }
  reader.Skip(length + static_cast<uint32_t>(size));
  coef[0] = static_cast<int16_t>(dc_pred[c]);

  // AC: code, sign and escape bits from one look-ahead (16 + 1 + 6 bits).
  const VlcEntry* ac = dec.ac_vlc.vlc.entries;
  const VlcEntry* run = dec.run_vlc.vlc.entries;
  const uint32_t high_bits = static_cast<uint32_t>(profile.level_high_bits);
  const int32_t eob = profile.eob_symbol;
  const uint8_t* symbols = profile.ac_symbols;
  const uint8_t* run_values = profile.run_values;
  int32_t pos = 0;
  bits = reader.template Peek<kBounded>();
  int32_t k = LookupCode(ac, kAcRootBits, bits, length).symbol;
  while (k != eob) {
    const bool negative = ((bits << length) >> 31) != 0;
    uint32_t level = symbols[2 * k];
    const uint32_t flags = symbols[2 * k + 1];
    uint32_t used = length + 1;
    if (flags & 1) {
      level += ((bits << used) >> (32 - high_bits)) * 128;
      used += high_bits;
    }
    reader.Skip(used);
    if (flags & 2) {
      uint32_t run_length = 0;
      const int32_t j =
          LookupCode(run, kRunRootBits, reader.template Peek<kBounded>(), run_length).symbol;
      reader.Skip(run_length);
      pos += run_values[j];
    }
    if (++pos > 63) return -1;
    // w <= 255 * 1024 and level <= 8193: the sum stays below 2^31.
    const uint32_t w = dequant[pos];
    const uint32_t round = weights[pos] == 32 ? 0 : 32;
    const int32_t value = static_cast<int32_t>((w * level + (w >> 1) + round) >> 6);
    coef[zigzag_scan[pos]] = static_cast<int16_t>(negative ? -value : value);
    bits = reader.template Peek<kBounded>();
    k = LookupCode(ac, kAcRootBits, bits, length).symbol;
  }
  reader.Skip(length);
  return 0;
}

// Copies `lines` rows of a reconstructed block (row_bytes each) into a plane.
inline void PutBlock(const uint8_t* block, int32_t row_bytes, int32_t lines, uint8_t* plane,
                     int32_t step, int32_t first_line, int32_t x) {
  uint8_t* dst = plane + static_cast<ptrdiff_t>(first_line) * step + x;
  for (int32_t j = 0; j < lines; ++j, dst += step)
    std::memcpy(dst, block + j * row_bytes, row_bytes);
}

}  // namespace

int32_t DNXHDDecoder::DecodeSliceRow(int32_t row, BitReader& reader, uint8_t* y, uint8_t* cb,
                                     uint8_t* cr, int32_t y_step, int32_t cb_step,
                                     int32_t cr_step) {
  const uint32_t start = reader.bit_pos;
  const int32_t dc_start = ten_bit ? 4096 : 1024;
  int32_t dc_pred[3] = {dc_start, dc_start, dc_start};
  const int32_t groups = (mb_cols + 7) >> 3;
  for (int32_t g = 0; g < groups; ++g) {
    const uint32_t count = reader.Read(16);
    const uint32_t group_start = reader.bit_pos;
    for (int32_t k = 0; k < 8; ++k)
      DecodeMacroblock(row, 8 * g + k, reader, y, cb, cr, dc_pred, y_step, cb_step, cr_step);
    reader.AlignToByte();
    if ((reader.bit_pos - group_start) / 8 != count) std::printf("dec mb group wrong!\n");
  }
  reader.AlignToByte();
  return static_cast<int32_t>(reader.bit_pos - start) >> 3;
}

int32_t DNXHDDecoder::DecodeMacroblock(int32_t row, int32_t mb, BitReader& reader, uint8_t* y,
                                       uint8_t* cb, uint8_t* cr, int32_t* dc_pred, int32_t y_step,
                                       int32_t cb_step, int32_t cr_step) {
  const uint32_t qscale = reader.Read(11);
  reader.Skip(1);
  const uint32_t* luma = GetDequantMatrix(qscale, true);
  const uint32_t* chroma = GetDequantMatrix(qscale, false);
  if (luma == nullptr || chroma == nullptr) return -1;

  int32_t upper = 8;
  int32_t lower = 8;
  if (row == mb_rows - 1) {
    const int32_t field_height = interlaced ? height >> 1 : height;
    const int32_t m = field_height - 16 * row;
    upper = std::clamp(m, 0, 8);
    lower = std::clamp(m - 8, 0, 8);
  }
  const bool visible = mb < mb_cols;
  const int32_t b = ten_bit ? 2 : 1;
  const int32_t line0 = 16 * row;

  alignas(32) int16_t coef[64];
  alignas(32) uint16_t samples[64];  // 64 bytes or 64 words
  for (int32_t n = 0; n < 8; ++n) {
    std::memset(coef, 0, sizeof(coef));
    DecodeBlock(n, reader, coef, luma, chroma, dc_pred);
    const int32_t lines = n < 4 ? upper : lower;
    if (!visible || lines == 0) continue;  // decoded only to consume its bits
    auto* out = reinterpret_cast<uint8_t*>(samples);
    if (ten_bit)
      InverseDct10Bit(coef, samples);
    else
      InverseDct8Bit(coef, out);
    const int32_t first = line0 + (n < 4 ? 0 : 8);
    switch (n & 3) {
      case 0:
      case 1:
        PutBlock(out, 8 * b, lines, y, y_step, first, 16 * b * mb + 8 * b * (n & 1));
        break;
      case 2:
        PutBlock(out, 8 * b, lines, cb, cb_step, first, 8 * b * mb);
        break;
      default:
        PutBlock(out, 8 * b, lines, cr, cr_step, first, 8 * b * mb);
        break;
    }
  }
  return 1;
}

int32_t DNXHDDecoder::DecodeBlock(int32_t n, BitReader& reader, int16_t* coef, const uint32_t* luma,
                                  const uint32_t* chroma, int32_t* dc_pred) {
  // One bounds decision per block instead of one per look-ahead; the local
  // copy keeps the position out of memory while the block is read.
  BitReader local = reader;
  const int32_t result = local.BytesLeft() >= kBlockLookaheadBytes
                             ? DecodeBlockBits<false>(*this, n, local, coef, luma, chroma, dc_pred)
                             : DecodeBlockBits<true>(*this, n, local, coef, luma, chroma, dc_pred);
  reader.bit_pos = local.bit_pos;
  return result;
}
