// Row decoder: groups of eight macroblocks, each a quantiser scale and eight
// VLC-coded 8x8 blocks, dequantised, inverse transformed and written straight
// into the destination planes.
//
// The row comes from outside. Init checked the code tables (complete, two
// levels, code lengths within the limits of dec_bit_reader.h, symbols inside
// the profile's arrays), so no bit string leads outside a table; positions
// are checked before they index a block; the reader never reads outside the
// row. Damage is reported, never fatal: every group is decoded.
//
// A block is decoded one of two ways, which give the same coefficients and
// end position for any bits: DecodeBlock reads through the BitReader and the
// two-level tables (the reference); DecodeBlockOnWindow, which rows use,
// reads a 64-bit bit window through the combined tables, with an unchecked
// refill inside the row and a checked one near its end.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

#include "DNXHDDecoder.h"
#include "bit_depth.h"
#include "cid_table_sizes.h"
#include "dct_constants.h"
#include "dec_bit_reader.h"
#include "diagnostics.h"
#include "macroblock.h"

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

// The fast path's bit window: up to 64 bits, most significant first, of
// which `count` (at least 56 after a refill) are valid. A refill loads the
// 8 bytes at `next` whatever the window holds: `next` moves by whole bytes
// and depends only on the previous count, so the load issues ahead of the
// code being looked up and sits on no code's dependency chain. The bits
// below `count` are zero or already the row's, so the OR leaves them right.
//
// The checked refill reads only the row's own bytes and supplies zero bits
// past its end, as BitReader does; the unchecked one is for blocks
// that lie well inside the row (kFastBlockBytes). The window is not clamped:
// past the end it runs on over zero bits, the same bits the bounded reader
// sees at its ceiling, and the caller clamps the final position.
struct FastWindow {
  const uint8_t* data;  // the row; not null
  size_t size;          // its bytes
  size_t next;          // index of the next byte to load
  uint64_t bits = 0;
  // The valid bits are count & 63; the bits above are left over from
  // ConsumeEntry and ignored.
  uint64_t count = 0;

  // At row bit `pos` of a reader with data.
  FastWindow(const BitReader& reader, uint32_t pos)
      : data(reader.data),
        size(static_cast<size_t>(reader.data_end - reader.data)),
        next(pos >> 3) {
    Refill<true>();
    Consume(pos & 7);
  }

  template <bool kChecked>
  void Refill() {
    uint64_t word;
    if (!kChecked || (next < size && size - next >= sizeof word)) [[likely]] {
      std::memcpy(&word, data + next, sizeof word);
    } else {
      uint8_t tail[sizeof word] = {};
      if (next < size) std::memcpy(tail, data + next, size - next);
      std::memcpy(&word, tail, sizeof word);
    }
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    bits |= word >> (count & 63);
    next += (63 - (count & 63)) >> 3;
    count |= 56;
  }
  // `n` is at most count & 63.
  void Consume(uint32_t n) {
    bits <<= n;
    count -= n;
  }
  // Consumes the length in the low 6 bits of `entry`, whatever the bits
  // above: subtracting them all keeps the low 6 bits of count right, and it
  // saves masking on the path from the table load to the next lookup.
  void ConsumeEntry(uint32_t entry) {
    bits <<= entry & 63;
    count -= entry;
  }
  // The row bit position of the window's first bit (below 2^32: the window
  // runs at most a macroblock's bits past the row's ceiling).
  uint32_t Position() const { return static_cast<uint32_t>(next * 8 - (count & 63)); }
  // Bytes of the row from the byte holding the position on; 0 past the end.
  size_t BytesLeft() const {
    const size_t byte = Position() >> 3;
    return byte < size ? size - byte : 0;
  }
};

// Row bytes from a block's first byte on that every unchecked refill inside
// the block stays within: the block may start 7 bits into its byte, and a
// refill reads 8 bytes from at most 8 bytes past the byte holding the
// position.
constexpr int64_t kFastBlockBytes = (7 + kMaxBlockBits) / 8 + 16;

// ac_combo entries: the bits taken (code, sign and run code), the sign, the
// run and the level code; or kComboMiss.
constexpr uint32_t kComboBits = 12;
constexpr uint32_t kComboLengthMask = 63;  // 6 bits: ConsumeEntry takes them
constexpr uint32_t kComboSignShift = 6;
constexpr uint32_t kComboRunShift = 7;  // 6 bits
static_assert(kComboLengthMask == (1u << kComboSignShift) - 1,
              "the length fills the bits below the sign");
constexpr uint32_t kComboLevelShift = 13;
constexpr uint32_t kComboEob = 1u << 30;
constexpr uint32_t kComboMiss = 1u << 31;

// A combined-table lookup on a left-aligned 64-bit window.
inline FastCode LookupFast(const FastCode* table, uint32_t root_bits, uint64_t bits) {
  FastCode e = table[bits >> (64 - root_bits)];
  if (e.flags & kFastLink) e = table[e.value + ((bits << root_bits) >> (64 - e.length))];
  return e;
}

// DecodeBlock on the bit window and the combined code tables, for the
// window in the caller's local copy (DecodeBlockOnWindow): the same
// arithmetic, every field of a coefficient taken from one refill. The
// unchecked refill (kChecked false) only for a block well inside the row:
// the caller checked kFastBlockBytes.
template <bool kChecked>
[[gnu::always_inline]] inline int32_t DecodeBlockOnLocalWindow(const DNXHDDecoder& dec, int32_t n,
                                                               FastWindow& w, int16_t* coef,
                                                               const uint32_t* luma,
                                                               const uint32_t* chroma,
                                                               int32_t* dc_pred, bool& has_ac) {
  const CidProfile& profile = *dec.profile;
  const int32_t c = BlockComponent(n);
  const uint8_t* rounds = dec.ac_round[c == 0 ? 0 : 1].data();
  const uint32_t* dequant = c == 0 ? luma : chroma;

  // DC code and difference: at most 7 + 13 bits.
  w.template Refill<kChecked>();
  const VlcEntry dc = dec.dc_vlc.vlc.entries[w.bits >> (64 - kDcRootBits)];
  const int32_t size = dc.symbol;
  const auto dc_length = static_cast<uint32_t>(dc.length);
  if (size < 0) {
    w.Consume(dc_length);
    return size;
  }
  if (size > 0) {
    const auto v = static_cast<uint32_t>((w.bits << dc_length) >> (64 - size));
    const uint32_t diff = (v >> (size - 1)) ? v : v - ((1u << size) - 1);
    dc_pred[c] = static_cast<int32_t>(static_cast<uint32_t>(dc_pred[c]) + diff);
  }
  w.Consume(dc_length + static_cast<uint32_t>(size));
  coef[0] = static_cast<int16_t>(dc_pred[c]);

  const uint32_t* combo = dec.ac_combo.data();
  const FastCode* ac = dec.ac_fast.data();
  const FastCode* run = dec.run_fast.data();
  const auto high_bits = static_cast<uint32_t>(profile.level_high_bits);
  int32_t pos = 0;
  for (;;) {
    // 56 bits or more: a whole coefficient (AC code, sign, escape and run
    // code: at most 16 + 1 + 6 + 16 = 39 bits).
    w.template Refill<kChecked>();
    const uint64_t bits = w.bits;
    uint32_t level;
    bool negative;
    const uint32_t e = combo[bits >> (64 - kComboBits)];
    if (!(e & kComboMiss)) [[likely]] {
      // Code, sign and run code all within the next 12 bits: one lookup.
      w.ConsumeEntry(e);
      if (e & kComboEob) break;
      negative = ((e >> kComboSignShift) & 1) != 0;
      level = e >> kComboLevelShift;
      pos += static_cast<int32_t>((e >> kComboRunShift) & 63);
    } else {
      const FastCode f = LookupFast(ac, kAcRootBits, bits);
      uint32_t used = f.length;
      if (f.flags & kFastEob) {
        w.Consume(used);
        break;
      }
      negative = ((bits << used) >> 63) != 0;
      level = f.value;
      ++used;
      if (f.flags & kFastEscape) {
        level += static_cast<uint32_t>((bits << used) >> (64 - high_bits)) * 128;
        used += high_bits;
      }
      if (f.flags & kFastRun) {
        const FastCode r = LookupFast(run, kRunRootBits, bits << used);
        used += r.length;
        pos += r.value;
      }
      w.Consume(used);
    }
    has_ac = true;
    if (++pos > 63) return -1;
    // q <= 255 * 1024 and level <= 8193: the sum stays below 2^31.
    const uint32_t q = dequant[pos];
    const auto value = static_cast<int32_t>((q * level + (q >> 1) + rounds[pos]) >> 6);
    coef[zigzag_scan[pos]] = static_cast<int16_t>(negative ? -value : value);
  }
  return 0;
}

// One block on the bit window; has_ac is set when a coefficient other than
// DC was stored. The window and the flag live in registers while the block
// is read: through the references every code would store and reload them.
template <bool kChecked>
int32_t DecodeBlockOnWindow(const DNXHDDecoder& dec, int32_t n, FastWindow& w, int16_t* coef,
                            const uint32_t* luma, const uint32_t* chroma, int32_t* dc_pred,
                            bool& has_ac) {
  FastWindow local = w;
  bool ac = false;
  const int32_t result =
      DecodeBlockOnLocalWindow<kChecked>(dec, n, local, coef, luma, chroma, dc_pred, ac);
  w = local;
  has_ac = has_ac || ac;
  return result;
}

// Writes `lines` rows of 8 samples, all `value` (bytes, or little-endian
// words when kWords), at dst, dst + step, ...
template <bool kWords>
inline void FillBlock(uint8_t* dst, int32_t step, int32_t lines, int32_t value) {
  uint8_t row[16];
  for (int c = 0; c < 8; ++c) {
    if constexpr (kWords) {
      row[2 * c] = static_cast<uint8_t>(value & 0xFF);
      row[2 * c + 1] = static_cast<uint8_t>(value >> 8);
    } else {
      row[c] = static_cast<uint8_t>(value);
    }
  }
  for (int32_t j = 0; j < lines; ++j, dst += step) std::memcpy(dst, row, kWords ? 16 : 8);
}

int32_t Saturate16(int32_t v) { return std::clamp(v, -32768, 32767); }

// Clears a coefficient block with plain wide stores (a 128-byte memset may
// become a string instruction, whose start-up costs more than the stores).
inline void ZeroBlock(int16_t* coef) {
  const uint64_t zero[2] = {0, 0};
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) std::memcpy(coef + 8 * i, zero, sizeof zero);
}

}  // namespace

int32_t DNXHDDecoder::DecodeSliceRow(int32_t row, BitReader& reader, uint8_t* y, uint8_t* cb,
                                     uint8_t* cr, int32_t y_step, int32_t cb_step,
                                     int32_t cr_step) {
  const uint32_t start = reader.bit_pos;
  const int32_t dc_start = DcPredictorReset(ten_bit);
  int32_t dc_pred[3] = {dc_start, dc_start, dc_start};
  const int32_t groups = (mb_cols + kGroupMacroblocks - 1) / kGroupMacroblocks;
  bool group_wrong = false;
  for (int32_t g = 0; g < groups; ++g) {
    const uint32_t count = reader.Read(16);
    const uint32_t group_start = reader.bit_pos;
    for (int32_t k = 0; k < kGroupMacroblocks; ++k)
      DecodeMacroblock(row, kGroupMacroblocks * g + k, reader, y, cb, cr, dc_pred, y_step, cb_step,
                       cr_step);
    reader.AlignToByte();
    if ((reader.bit_pos - group_start) / 8 != count) group_wrong = true;
  }
  // One line per row at most: a damaged frame prints no more than it has rows.
  if (group_wrong) qo::WriteDiagnosticLine("dec mb group wrong!\n");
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
    const int32_t m = field_height - kMbLines * row;
    upper = std::clamp(m, 0, 8);
    lower = std::clamp(m - 8, 0, 8);
  }
  const bool visible = mb < mb_cols;
  const int32_t b = SampleBytes(ten_bit);
  const int32_t line0 = kMbLines * row;

  // The inverse transform stores each block's lines straight into the plane.
  const InverseDctPutFn put = ten_bit ? dsp.dct.inverse10_put : dsp.dct.inverse8_put;
  const int32_t max_sample = SampleMax(ten_bit);
  alignas(32) int16_t coef[kBlockValues];
  const auto output = [&](int32_t n, bool has_ac) {
    const int32_t lines = n < 4 ? upper : lower;
    if (!visible || lines == 0) return;  // decoded only to consume its bits
    const int32_t first = line0 + (n < 4 ? 0 : 8);
    uint8_t* plane = y;
    int32_t step = y_step;
    int32_t x = 16 * b * mb + 8 * b * (n & 1);
    if (n & 2) {
      plane = (n & 1) ? cr : cb;
      step = (n & 1) ? cr_step : cb_step;
      x = 8 * b * mb;
    }
    uint8_t* dst = plane + static_cast<ptrdiff_t>(first) * step + x;
    if (!has_ac && dc_only_flat) {
      // Only DC: both passes reduce to one product each, so every sample of
      // the block is the same, exactly as the transform computes it.
      using namespace qo::dct;
      const int32_t t = Saturate16((dct_matrix_t[0] * coef[0] + kPass1Bias) >> kPass1Shift);
      const int32_t v =
          std::clamp(Saturate16((t * dct_matrix[0] + kPass2Bias) >> kPass2Shift), 0, max_sample);
      if (ten_bit)
        FillBlock<true>(dst, step, lines, v);
      else
        FillBlock<false>(dst, step, lines, v);
    } else {
      put(coef, dst, step, lines, dct_matrix, dct_matrix_t);
    }
  };

  if (ac_combo.empty() || reader.data == nullptr) {
    // Without the combined tables (tests clear them to decode every block
    // this way) or without data: DecodeBlock on the reader, each block
    // through the whole inverse transform.
    for (int32_t n = 0; n < kBlocksPerMb; ++n) {
      ZeroBlock(coef);
      DecodeBlock(n, reader, coef, luma, chroma, dc_pred);
      output(n, true);
    }
    return 1;
  }
  // One bit window runs on from block to block; blocks near the row's end
  // take its checked refill.
  FastWindow w(reader, reader.bit_pos);
  for (int32_t n = 0; n < kBlocksPerMb; ++n) {
    ZeroBlock(coef);
    bool has_ac = false;
    if (w.BytesLeft() >= static_cast<size_t>(kFastBlockBytes))
      DecodeBlockOnWindow<false>(*this, n, w, coef, luma, chroma, dc_pred, has_ac);
    else
      DecodeBlockOnWindow<true>(*this, n, w, coef, luma, chroma, dc_pred, has_ac);
    output(n, has_ac);
  }
  reader.bit_pos = std::min(w.Position(), reader.bit_limit);
  return 1;
}

// The reference path: every code read through the bounded look-ahead of the
// reader and the two-level tables, as the stream is laid out. The row's
// blocks normally take DecodeBlockOnWindow, which must agree with it bit for
// bit (tests decode rows both ways).
int32_t DNXHDDecoder::DecodeBlock(int32_t n, BitReader& reader, int16_t* coef, const uint32_t* luma,
                                  const uint32_t* chroma, int32_t* dc_pred) {
  const int32_t c = BlockComponent(n);
  const uint8_t* weights = c == 0 ? profile->luma_weights : profile->chroma_weights;
  const uint32_t* dequant = c == 0 ? luma : chroma;

  // DC: size code and difference bits from one look-ahead (7 + 13 bits).
  uint32_t bits = reader.Peek();
  uint32_t length = 0;
  const VlcEntry dc = LookupCode(dc_vlc.vlc.entries, kDcRootBits, bits, length);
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
  const VlcEntry* ac = ac_vlc.vlc.entries;
  const VlcEntry* run = run_vlc.vlc.entries;
  const uint32_t high_bits = static_cast<uint32_t>(profile->level_high_bits);
  const int32_t eob = profile->eob_symbol;
  const uint8_t* symbols = profile->ac_symbols;
  const uint8_t* run_values = profile->run_values;
  int32_t pos = 0;
  bits = reader.Peek();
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
      const int32_t j = LookupCode(run, kRunRootBits, reader.Peek(), run_length).symbol;
      reader.Skip(run_length);
      pos += run_values[j];
    }
    if (++pos > 63) return -1;
    // w <= 255 * 1024 and level <= 8193: the sum stays below 2^31.
    const uint32_t w = dequant[pos];
    const uint32_t round = weights[pos] == 32 ? 0 : 32;
    const int32_t value = static_cast<int32_t>((w * level + (w >> 1) + round) >> 6);
    coef[zigzag_scan[pos]] = static_cast<int16_t>(negative ? -value : value);
    bits = reader.Peek();
    k = LookupCode(ac, kAcRootBits, bits, length).symbol;
  }
  reader.Skip(length);
  return 0;
}

void DNXHDDecoder::BuildFastTables() {
  // Each table holds a root level and the second-level tables after it, as
  // the Vlc does; Init checked that every lookup ends within two levels in a
  // code whose symbol lies inside the profile's arrays. An entry's length
  // becomes the code's whole length.
  const auto convert = [](const Vlc& vlc, auto&& describe) {
    const int32_t root_size = 1 << vlc.root_bits;
    std::vector<FastCode> table(static_cast<size_t>(vlc.used));
    for (int32_t i = 0; i < vlc.used; ++i) {
      const VlcEntry& e = vlc.entries[i];
      FastCode& f = table[static_cast<size_t>(i)];
      if (e.length < 0) {
        f = {static_cast<uint16_t>(e.symbol), static_cast<uint8_t>(-e.length), kFastLink};
      } else {
        f = describe(e.symbol);
        f.length = static_cast<uint8_t>(e.length + (i < root_size ? 0 : vlc.root_bits));
      }
    }
    return table;
  };
  const CidProfile& p = *profile;
  ac_fast = convert(ac_vlc.vlc, [&p](int32_t k) {
    if (k == p.eob_symbol) return FastCode{0, 0, kFastEob};
    return FastCode{p.ac_symbols[2 * k], 0, static_cast<uint8_t>(p.ac_symbols[2 * k + 1] & 3)};
  });
  run_fast = convert(run_vlc.vlc, [&p](int32_t j) { return FastCode{p.run_values[j], 0, 0}; });

  // The combined table, from the same code lists that built ac_vlc and
  // run_vlc (which MakeVlcTable found to be prefix codes): every AC code,
  // sign and run code that fit in kComboBits together fill the entries that
  // begin with them. Escaped levels, and codes too long, stay kComboMiss and
  // take the two-level path. An overlap would mean the lists are not prefix
  // codes after all: then no entry is used.
  constexpr uint32_t size = 1u << kComboBits;
  ac_combo.assign(size, kComboMiss);
  bool overlap = false;
  const auto fill = [&](uint32_t prefix, uint32_t length, uint32_t value) {
    const uint32_t first = prefix << (kComboBits - length);
    for (uint32_t i = 0; i < (1u << (kComboBits - length)); ++i) {
      uint32_t& entry = ac_combo[first + i];
      overlap |= entry != kComboMiss;
      entry = value | length;
    }
  };
  for (int32_t k = 0; k < kAcCodeCount; ++k) {
    const uint32_t length = p.ac_lengths[k];
    const uint32_t code = p.ac_codes[k];
    if (length == 0 || length > kComboBits || (code >> length) != 0) continue;
    if (k == p.eob_symbol) {
      fill(code, length, kComboEob);
      continue;
    }
    const uint32_t level = p.ac_symbols[2 * k];
    const uint32_t flags = p.ac_symbols[2 * k + 1];
    if ((flags & 1) || length + 1 > kComboBits) continue;  // escaped, or no room for the sign
    for (uint32_t sign = 0; sign < 2; ++sign) {
      const uint32_t signed_code = code << 1 | sign;
      const uint32_t value = level << kComboLevelShift | sign << kComboSignShift;
      if (!(flags & 2)) {
        fill(signed_code, length + 1, value);
        continue;
      }
      for (int32_t j = 0; j < kRunCodeCount; ++j) {
        const uint32_t run_length = p.run_lengths[j];
        const uint32_t run_code = p.run_codes[j];
        if (run_length == 0 || length + 1 + run_length > kComboBits ||
            (run_code >> run_length) != 0 || p.run_values[j] > 63)
          continue;
        fill(signed_code << run_length | run_code, length + 1 + run_length,
             value | uint32_t{p.run_values[j]} << kComboRunShift);
      }
    }
  }
  if (overlap) ac_combo.assign(size, kComboMiss);
  for (int32_t i = 0; i < 64; ++i) {
    ac_round[0][static_cast<size_t>(i)] = p.luma_weights[i] == 32 ? 0 : 32;
    ac_round[1][static_cast<size_t>(i)] = p.chroma_weights[i] == 32 ? 0 : 32;
  }
}
