// The row decoder: the bit reader, blocks and macroblocks read back from bit
// strings written by a plain coder of the row format, macroblock placement,
// last-row line counts, and rows that are truncated, bit-flipped or random.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DNXHDDecoder.h"
#include "bit_depth.h"
#include "cid_table_sizes.h"
#include "dct.h"
#include "dec_bit_reader.h"

namespace {

// ---------------------------------------------------------------------------
// A bit string written most significant bit first.
class Bits {
 public:
  // Bits above the lowest n are ignored, and n = 0 writes nothing, which is what a DC difference
  // of zero relies on. The shift limits n to 32.
  void Put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) PutBit((value >> i) & 1);
  }
  // '0' and '1' are bits; anything else (spaces, '|') separates fields.
  void Put(const std::string& text) {
    for (const char c : text)
      if (c == '0' || c == '1') PutBit(c == '1');
  }
  void Align() {
    while (count_ % 8) PutBit(false);
  }
  size_t BitCount() const { return count_; }
  // Handed out by mutable reference so that Row can go back and fill in a byte count. The
  // reference stays good, but a data pointer taken from it does not survive a later Put, because
  // the vector may grow.
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  // A fresh zero byte is appended at each multiple of eight bits and clear bits are merely
  // counted. The last byte is therefore zero-padded even without Align, so an unaligned string can
  // be handed to a reader as it is.
  void PutBit(bool bit) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

// Maps a block number within a macroblock to its component: blocks 0, 1, 4 and 5 are luma (0), 2
// and 6 give 1, and 3 and 7 give 2. The result picks the DC predictor.
constexpr int Component(int n) { return (n & 2) ? 1 + (n & 1) : 0; }

// A plain coder of the row format over the profile's own code tables.
class RefCoder {
 public:
  // Keeps a reference to the decoder's profile, not a copy, so the profile has to outlive the
  // coder.
  explicit RefCoder(const DNXHDDecoder& dec) : p_(*dec.profile), ten_bit_(dec.ten_bit) {}

  int32_t DcStart() const { return DcPredictorReset(ten_bit_); }

  // Codes the DC as a difference from the predictor and moves the predictor to the new value. From
  // 1024 to 1019 the difference is -5, its size n is 3, and the extra bits are -5 + 8 - 1 = 2,
  // written "010".
  void Dc(Bits& out, int32_t& pred, int32_t dc) const {
    const int32_t d = dc - pred;
    pred = dc;
    // n is the bit length of the magnitude: 5 and 6 give 3, 96 gives 7. Zero gives n = 0, and then
    // just the size code goes out, with no extra bits.
    int n = 0;
    while ((std::abs(d) >> n) != 0) ++n;
    out.Put(p_.dc_codes[n], p_.dc_lengths[n]);
    if (d > 0) out.Put(static_cast<uint32_t>(d), n);
    if (d < 0) out.Put(static_cast<uint32_t>(d + (1 << n) - 1), n);
  }

  // Writes one nonzero level and the zeros before it in the order code, sign, high part, run. The
  // level must not be zero, and both it and the run must exist in the tables, since neither search
  // loop has an end test.
  void Ac(Bits& out, int32_t run, int32_t level) const {
    const int32_t mag = std::abs(level);
    // Magnitudes wrap every 64, and the high part tells the wraps apart. 64 gives code 129 with no
    // high part; 65 starts over at code 3 with high part 1; 100 gives (99 % 64 + 1) * 2 + 1 = 73,
    // also with high part 1.
    const int code = 2 * ((mag - 1) % 64 + 1) + 1;
    // Bit 0 says that a high part follows, bit 1 that a run code follows. Both are part of the
    // symbol, so a reader knows from the code alone which fields come after the sign.
    const int flags = (mag > 64 ? 1 : 0) | (run > 0 ? 2 : 0);
    int k = 0;
    while (!(p_.ac_symbols[2 * k] == code && p_.ac_symbols[2 * k + 1] == flags)) ++k;
    out.Put(p_.ac_codes[k], p_.ac_lengths[k]);
    out.Put(level < 0 ? 1 : 0, 1);
    if (mag > 64) out.Put(static_cast<uint32_t>((mag - 1) / 64), p_.level_high_bits);
    if (run > 0) {
      int j = 0;
      while (p_.run_values[j] != run) ++j;
      out.Put(p_.run_codes[j], p_.run_lengths[j]);
    }
  }

  void Eob(Bits& out) const { out.Put(p_.ac_codes[p_.eob_symbol], p_.ac_lengths[p_.eob_symbol]); }

  // levels: 64 values in scan order, [0] the DC level.
  void Block(Bits& out, int32_t& pred, const int16_t* levels) const {
    Dc(out, pred, levels[0]);
    int32_t run = 0;
    for (int i = 1; i < 64; ++i) {
      if (levels[i] == 0) {
        // Zeros are counted until a nonzero level takes them along. Those after the last nonzero
        // level are never written, as the end-of-block code stands for them.
        ++run;
        continue;
      }
      Ac(out, run, levels[i]);
      run = 0;
    }
    // Written even when position 63 held a level, so every block made here ends with this code.
    Eob(out);
  }

  using Fill = std::function<void(int32_t mb, int32_t n, int16_t* levels)>;

  // A whole row of groups; `fill` gives the levels of every block, padding
  // macroblocks included.
  std::vector<uint8_t> Row(int32_t mb_cols, uint32_t qscale, const Fill& fill) const {
    Bits out;
    // Set once per row and not per group, so the prediction runs on across group boundaries. Each
    // component has its own predictor.
    int32_t pred[3] = {DcStart(), DcStart(), DcStart()};
    for (int32_t g = 0; g < (mb_cols + 7) / 8; ++g) {
      const size_t start = out.Bytes().size();
      // Holds the place of the group's byte count, which is known only when the group is complete.
      out.Put(0, 16);
      // Eight macroblocks are coded even in a short last group, so fill is also called with mb at
      // or above mb_cols: for 62 columns it sees 62 and 63 as well.
      for (int32_t k = 0; k < 8; ++k) {
        out.Put(qscale, 11);
        out.Put(0, 1);
        for (int32_t n = 0; n < 8; ++n) {
          int16_t levels[64] = {};
          // The levels start as zeros, so fill needs to set just the nonzero ones.
          fill(8 * g + k, n, levels);
          Block(out, pred[Component(n)], levels);
        }
      }
      // Aligning comes before counting, because the count is in whole bytes and the next group has
      // to start on a byte boundary.
      out.Align();
      // The count leaves out its own two bytes and is stored high byte first. A flat 8-bit group
      // of 16 + 8 * (12 + 8 * 6) = 496 bits is 62 bytes long and stores 60.
      const size_t count = out.Bytes().size() - start - 2;
      out.Bytes()[start] = static_cast<uint8_t>(count >> 8);
      out.Bytes()[start + 1] = static_cast<uint8_t>(count);
    }
    return out.Bytes();
  }

 private:
  const CidProfile& p_;
  bool ten_bit_;
};

// The dequantised value of a level, written out plainly.
int32_t Dequant(uint32_t weight, uint32_t qscale, int32_t level) {
  // Weight 32 is the one weight without the extra rounding term of 32. With scale 4 and level 2, w
  // is 128 and the value is (128 * 5 + 64) >> 6 = 704 >> 6 = 11.
  const int64_t w = int64_t{weight} * qscale;
  const int64_t value = (w * (2 * std::abs(level) + 1) + (w >> 1) + (weight == 32 ? 0 : 32)) >> 6;
  // The sign is applied after the shift so that both signs round alike: 112 >> 6 is 1, whereas
  // -112 >> 6 would be -2. Level 0 must not be passed in, since the formula gives it a nonzero
  // value at larger scales.
  return static_cast<int32_t>(level < 0 ? -value : value);
}

// A failed Init is recorded as a nonfatal failure and the decoder is returned anyway; ASSERT
// cannot be used in a function that returns a value.
std::unique_ptr<DNXHDDecoder> MakeDecoder(int32_t width, int32_t height, bool interlaced,
                                          bool ten_bit) {
  auto dec = std::make_unique<DNXHDDecoder>();
  const LowlatencyConfig config{width, height, interlaced, ten_bit, 2, 0, 0};
  EXPECT_EQ(dec->Init(&config), 1);
  return dec;
}

// Planes of exactly `lines` lines, so that the sanitizer sees any write past
// them; filled with a sentinel.
struct Planes {
  Planes(int32_t width, int32_t lines, bool ten_bit, uint8_t fill)
      : b(ten_bit ? 2 : 1),
        y_step(width * b),
        c_step((width >> 1) * b),
        y(static_cast<size_t>(y_step) * lines, fill),
        cb(static_cast<size_t>(c_step) * lines, fill),
        cr(static_cast<size_t>(c_step) * lines, fill) {}
  int32_t Decode(DNXHDDecoder& dec, int32_t row, BitReader& reader) {
    return dec.DecodeSliceRow(row, reader, y.data(), cb.data(), cr.data(), y_step, c_step, c_step);
  }
  int32_t b, y_step, c_step;
  std::vector<uint8_t> y, cb, cr;
};

// ---------------------------------------------------------------------------
TEST(BitReaderTest, LooksAheadWithinTheRowAndClampsAtTheCeiling) {
  std::mt19937 rng(7);
  for (int size = 0; size <= 9; ++size) {
    // An exactly sized heap block: any read past it is a sanitizer error.
    auto row = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max(size, 1)));
    for (int i = 0; i < size; ++i) row[i] = static_cast<uint8_t>(rng());
    // The model the reader is compared with: the row's bits, most significant first, and zeros for
    // every position past the end.
    const auto bit_at = [&](uint32_t pos) -> uint32_t {
      return pos / 8 < static_cast<uint32_t>(size) ? (row[pos / 8] >> (7 - pos % 8)) & 1 : 0;
    };
    BitReader reader(row.get(), size);
    EXPECT_EQ(reader.bit_count, size * 8);
    // The position may run up to one byte beyond the row, which lets a caller notice that it read
    // too far.
    EXPECT_EQ(reader.bit_limit, static_cast<uint32_t>(size * 8 + 8));
    for (uint32_t pos = 0; pos <= reader.bit_limit; ++pos) {
      reader.bit_pos = pos;
      uint32_t expected = 0;
      for (uint32_t i = 0; i < 25; ++i) expected |= bit_at(pos + i) << (31 - i);
      // Just the top 25 bits are compared. A 32-bit window that starts at a byte can lose up to
      // seven bits to the offset within that byte, so 25 is what can be relied on at every
      // position.
      EXPECT_EQ(reader.Peek() & 0xFFFFFF80u, expected) << "size " << size << " pos " << pos;
    }
    // Advances stop at the ceiling, each one separately.
    reader.bit_pos = 0;
    // For sizes 0 to 2 these small steps reach the ceiling, for example 25 bits against a limit of
    // 24 at size 2. Larger sizes stay below it, so both outcomes of the minimum are covered.
    for (int i = 0; i < size + 3; ++i) reader.Skip(5);
    EXPECT_EQ(reader.bit_pos, std::min<uint32_t>(5u * (size + 3), reader.bit_limit));
    reader.Skip(1000);
    EXPECT_EQ(reader.bit_pos, reader.bit_limit);
    // The limit is a multiple of 8, so aligning there must not move the position.
    reader.AlignToByte();
    EXPECT_EQ(reader.bit_pos, reader.bit_limit);
  }
}

TEST(BitReaderTest, ReadsFieldsAndRoundsToBytes) {
  const uint8_t row[3] = {0xA5, 0x3C, 0xF1};
  BitReader reader(row, 3);
  EXPECT_EQ(reader.Read(4), 0xAu);
  EXPECT_EQ(reader.Read(8), 0x53u);
  EXPECT_EQ(reader.Read(1), 1u);
  reader.AlignToByte();
  EXPECT_EQ(reader.bit_pos, 16u);
  EXPECT_EQ(reader.Read(12), 0xF10u);  // zero bits past the end
  // The position is 28 here and the limit 32, so the read yields 16 zero bits but moves on by just
  // four.
  EXPECT_EQ(reader.Read(16), 0u);
  EXPECT_EQ(reader.bit_pos, 32u);
}

TEST(BitReaderTest, EmptyReaders) {
  const uint8_t byte = 0xFF;
  // No row, a null row with a positive size and a negative size must all act as an empty row. The
  // 0xFF byte would show up in Peek if the negative size let it through.
  for (const BitReader& reader : {BitReader(), BitReader(nullptr, 10), BitReader(&byte, -1)}) {
    BitReader r = reader;
    EXPECT_EQ(r.bit_count, 0);
    EXPECT_EQ(r.bit_limit, 8u);
    EXPECT_EQ(r.Peek(), 0u);
    r.Skip(20);
    EXPECT_EQ(r.bit_pos, 8u);
  }
}

// ---------------------------------------------------------------------------
// Init checks the three code tables before any row reaches them.
TEST(ReadableVlcTest, AcceptsTheBuiltTablesAndRejectsDamagedCopies) {
  auto dec = MakeDecoder(1920, 1080, false, true);
  EXPECT_TRUE(IsReadableVlc(dec->ac_vlc.vlc, kAcRootBits, kMaxCodeBits, kAcCodeCount));
  EXPECT_TRUE(IsReadableVlc(dec->dc_vlc.vlc, kDcRootBits, kMaxDcCodeBits, kDcCodeCount10Bit));
  EXPECT_TRUE(IsReadableVlc(dec->run_vlc.vlc, kRunRootBits, kMaxCodeBits, kRunCodeCount));
  // Symbol 13 is then out of range.
  EXPECT_FALSE(IsReadableVlc(dec->dc_vlc.vlc, kDcRootBits, kMaxDcCodeBits, kDcCodeCount10Bit - 1));
  EXPECT_FALSE(IsReadableVlc(Vlc{}, kAcRootBits, kMaxCodeBits, kAcCodeCount));

  const Vlc& ac = dec->ac_vlc.vlc;
  // A negative length marks a link, and the link's symbol is then the index where its second-level
  // table starts. The first link is searched for, so the test does not depend on where the builder
  // put it.
  int32_t link = 0;  // a root entry that leads to a second-level table
  while (ac.entries[link].length >= 0) ++link;
  const int32_t sub = ac.entries[link].symbol;
  struct Damage {
    const char* what;
    int32_t index;
    VlcEntry entry;
  };
  // Each entry is {symbol, length}, and each case breaks one rule. For "past the end" the link
  // points at the last used entry, so a table of more than one entry would leave the array; "third
  // level" turns a second-level entry into another link.
  for (const Damage& d :
       {Damage{"empty root entry", 3, {-1, 0}}, Damage{"symbol out of range", 3, {257, 2}},
        Damage{"negative symbol", 3, {-2, 2}}, Damage{"root code too long", 3, {0, 10}},
        Damage{"second level too wide", link, {static_cast<int16_t>(sub), -8}},
        Damage{"second level past the end", link, {static_cast<int16_t>(ac.used - 1), -2}},
        Damage{"second level inside the root", link, {0, -1}},
        Damage{"third level", sub, {static_cast<int16_t>(sub), -1}},
        Damage{"empty second-level entry", sub, {-1, 0}}}) {
    // Every case starts from a fresh copy, so that a rejection comes from this one damaged entry
    // and the decoder's own table stays intact.
    std::vector<VlcEntry> entries(ac.entries, ac.entries + ac.used);
    entries[static_cast<size_t>(d.index)] = d.entry;
    Vlc copy = ac;  // not owning: nothing releases it
    copy.entries = entries.data();
    EXPECT_FALSE(IsReadableVlc(copy, kAcRootBits, kMaxCodeBits, kAcCodeCount)) << d.what;
  }
}

// ---------------------------------------------------------------------------
// One block from a literal bit string: DC, the coefficients at scan positions,
// the result and the bits consumed.
struct BlockCase {
  const char* name;
  bool ten_bit;
  uint32_t qscale;
  const char* bits;
  int32_t dc;
  std::vector<std::pair<int, int>> levels;  // scan position, level
  // What DecodeBlock returns: 0 when the block closes with its end-of-block code, -1 when a level
  // would land past position 63.
  int32_t result;
  // Counted in bits, without the zero bits that fill up the last byte.
  int32_t consumed;
};

class BlockDecodeTest : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockDecodeTest, DecodesLiteralBits) {
  const BlockCase& c = GetParam();
  auto dec = MakeDecoder(1920, 1080, false, c.ten_bit);
  Bits bits;
  bits.Put(c.bits);
  const std::vector<uint8_t> row = bits.Bytes();
  BitReader reader(row.data(), static_cast<int32_t>(row.size()));
  int16_t coef[64] = {};
  const int32_t start = DcPredictorReset(c.ten_bit);
  int32_t dc_pred[3] = {start, start, start};
  const uint32_t* luma = dec->GetDequantMatrix(c.qscale, true);
  const uint32_t* chroma = dec->GetDequantMatrix(c.qscale, false);
  ASSERT_NE(luma, nullptr);
  // Block 0 is a luma block, so just the first predictor may change; the check on dc_pred[1] below
  // holds it to that.
  EXPECT_EQ(dec->DecodeBlock(0, reader, coef, luma, chroma, dc_pred), c.result);
  EXPECT_EQ(static_cast<int32_t>(reader.bit_pos), c.consumed);
  EXPECT_EQ(dc_pred[0], c.dc);
  EXPECT_EQ(dc_pred[1], start);
  int16_t expected[64] = {};
  // The DC level is stored as it is, without a weight or scale.
  expected[0] = static_cast<int16_t>(c.dc);
  // Levels and weights are indexed by scan position, coefficients by natural position, and
  // zigzag_scan leads from the first to the second.
  for (const auto& [pos, level] : c.levels)
    expected[zigzag_scan[pos]] =
        static_cast<int16_t>(Dequant(dec->profile->luma_weights[pos], c.qscale, level));
  // All 64 positions are compared, so a coefficient written to the wrong place fails as well as a
  // missing one.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(coef[i], expected[i]) << "natural index " << i;
}

// The consumed counts are the sums of the fields. For LevelsAndRun: DC 3 + 3, level 1 takes 2 + 1,
// level -2 takes 3 + 1, level 3 with its run 6 + 1 + 3, and the end of block 3, in total 26.
INSTANTIATE_TEST_SUITE_P(
    Worked, BlockDecodeTest,
    testing::Values(
        BlockCase{"DcSize0", false, 4, "000 101", 1024, {}, 0, 6},
        BlockCase{"DcMinus5", false, 4, "001 010 101", 1019, {}, 0, 9},
        BlockCase{"DcPlus6", false, 4, "001 110 101", 1030, {}, 0, 9},
        BlockCase{"LevelsAndRun",
                  false,
                  4,
                  "001 110 | 00 0 | 100 1 | 111011 0 100 | 101",
                  1030,
                  {{1, 1}, {2, -2}, {5, 3}},
                  0,
                  26},
        BlockCase{"EscapedLevels",
                  false,
                  8,
                  "000 | 1111111101111110 0 0001 | 1111111111000000 1 0001 0 | 101",
                  1024,
                  {{1, 100}, {3, -65}},
                  0,
                  49},
        BlockCase{"LargestEscaped8Bit",
                  false,
                  1,
                  "000 1111111111111111 1 1111 111101110 101",
                  1024,
                  {{63, -1024}},
                  0,
                  36},
        BlockCase{"TenBitEscapedAndRun",
                  true,
                  16,
                  "010 0011111 | 11111111000001 1 000001 | 01 0 11010 | 1011",
                  4000,
                  {{1, -70}, {9, 1}},
                  0,
                  43},
        // Level 1 with run 62 lands on 63; one more level passes 63: the
        // block ends after that coefficient's sign bit, keeping what it had.
        BlockCase{
            "RunPast63", false, 4, "000 | 01 0 111101110 | 00 0 | 101", 1024, {{63, 1}}, -1, 18}),
    [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

TEST(BlockDequantTest, RoundingFollowsTheWeight) {
  // ID 1235 luma weights: 32 at scan position 1, 33 at 4, 31 at 9.
  auto dec = MakeDecoder(1920, 1080, false, true);
  // The expected values below hold for exactly these weights, so the test stops here if the table
  // differs.
  ASSERT_EQ(dec->profile->luma_weights[1], 32);
  ASSERT_EQ(dec->profile->luma_weights[4], 33);
  ASSERT_EQ(dec->profile->luma_weights[9], 31);
  const RefCoder coder(*dec);
  struct Case {
    uint32_t qscale;
    int pos;
    int level;
    int16_t value;
  };
  // The values are literals and do not lean on Dequant. At scale 1 and level 1, weight 32 gives
  // (96 + 16) >> 6 = 1, weight 33 gives (99 + 16 + 32) >> 6 = 2 and weight 31 gives (93 + 15 + 32)
  // >> 6 = 2. At scale 4 and level 2, the sums 704 and 758 both give 11.
  for (const Case& c : {Case{1, 1, 1, 1}, Case{1, 4, 1, 2}, Case{1, 9, 1, 2}, Case{1, 1, -1, -1},
                        Case{4, 1, 2, 11}, Case{4, 4, 2, 11}}) {
    Bits bits;
    int32_t pred = 4096;
    int16_t levels[64] = {4096};
    levels[c.pos] = static_cast<int16_t>(c.level);
    coder.Block(bits, pred, levels);
    BitReader reader(bits.Bytes().data(), static_cast<int32_t>(bits.Bytes().size()));
    int16_t coef[64] = {};
    int32_t dc_pred[3] = {4096, 4096, 4096};
    EXPECT_EQ(dec->DecodeBlock(0, reader, coef, dec->GetDequantMatrix(c.qscale, true),
                               dec->GetDequantMatrix(c.qscale, false), dc_pred),
              0);
    EXPECT_EQ(coef[zigzag_scan[c.pos]], c.value) << "scale " << c.qscale << " pos " << c.pos;
  }
}

TEST(BlockDequantTest, MatchesPlainDequantisationOnRandomBlocks) {
  // Both code sets, luma and chroma blocks, every scale, escaped levels.
  for (const bool ten_bit : {false, true}) {
    auto dec = MakeDecoder(1920, 1080, false, ten_bit);
    const RefCoder coder(*dec);
    const int max_level = ten_bit ? 4096 : 1024;
    std::mt19937 rng(ten_bit ? 11 : 12);
    for (int trial = 0; trial < 400; ++trial) {
      const uint32_t qscale = dec->qscale_table[rng() % 64];
      const int32_t n = static_cast<int32_t>(rng() % 8);
      int16_t levels[64] = {};
      levels[0] = static_cast<int16_t>(rng() % (ten_bit ? 8183 : 2040));
      for (int i = 1; i < 64; ++i) {
        // About one position in four gets a level, which leaves runs of varied length between
        // them.
        if (rng() % 4) continue;
        // Two out of three magnitudes stay within 1 to 64 and need no high part; the others range
        // up to the largest level the escape can carry.
        const int mag =
            rng() % 3 ? 1 + static_cast<int>(rng() % 64) : 1 + static_cast<int>(rng() % max_level);
        levels[i] = static_cast<int16_t>(rng() % 2 ? -mag : mag);
      }
      Bits bits;
      int32_t pred = coder.DcStart();
      coder.Block(bits, pred, levels);
      // Taken without aligning, so the reader's position can be checked to the bit.
      const size_t total = bits.BitCount();
      BitReader reader(bits.Bytes().data(), static_cast<int32_t>(bits.Bytes().size()));
      int16_t coef[64] = {};
      int32_t dc_pred[3] = {coder.DcStart(), coder.DcStart(), coder.DcStart()};
      ASSERT_EQ(dec->DecodeBlock(n, reader, coef, dec->GetDequantMatrix(qscale, true),
                                 dec->GetDequantMatrix(qscale, false), dc_pred),
                0);
      EXPECT_EQ(reader.bit_pos, total);
      EXPECT_EQ(dc_pred[Component(n)], levels[0]);
      const uint8_t* weights =
          Component(n) == 0 ? dec->profile->luma_weights : dec->profile->chroma_weights;
      EXPECT_EQ(coef[0], levels[0]);
      for (int i = 1; i < 64; ++i) {
        // A zero level has to be handled apart: for weight 32 and scale 4 the formula would turn
        // it into (128 + 64) >> 6 = 3.
        const int16_t expected =
            levels[i] ? static_cast<int16_t>(Dequant(weights[i], qscale, levels[i])) : 0;
        ASSERT_EQ(coef[zigzag_scan[i]], expected) << "trial " << trial << " pos " << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------
TEST(MacroblockTest, ScaleMustBeOneOfTheTable) {
  auto dec = MakeDecoder(1920, 1080, false, false);
  // Pins down that 18 is a valid scale and sits at index 16, so the matrices are found by looking
  // the scale up and not by using it as an index.
  ASSERT_EQ(dec->GetDequantMatrix(18, true), dec->dequant_matrices[16].luma);
  const RefCoder coder(*dec);
  for (const uint32_t qscale : {18u, 17u, 0u, 1025u, 2047u}) {
    Bits bits;
    bits.Put(qscale, 11);
    bits.Put(0, 1);
    int32_t pred = 1024;
    int16_t levels[64] = {1024};
    for (int n = 0; n < 8; ++n) coder.Block(bits, pred, levels);
    Planes planes(1920, 16, false, 7);
    BitReader reader(bits.Bytes().data(), static_cast<int32_t>(bits.Bytes().size()));
    int32_t dc_pred[3] = {1024, 1024, 1024};
    const bool known = qscale == 18;
    EXPECT_EQ(
        dec->DecodeMacroblock(0, 0, reader, planes.y.data(), planes.cb.data(), planes.cr.data(),
                              dc_pred, planes.y_step, planes.c_step, planes.c_step),
        known ? 1 : -1);
    // An unknown scale must stop the macroblock right after its 12 header bits, before any block
    // is read or any pixel written. The planes then still hold the fill value 7.
    EXPECT_EQ(reader.bit_pos, known ? bits.BitCount() : 12u) << qscale;
    // A DC level of 1024 with no other levels reconstructs to 1024 / 8 = 128.
    EXPECT_EQ(planes.y[0], known ? 128 : 7) << qscale;
    EXPECT_EQ(planes.cr[15 * planes.c_step + 7], known ? 128 : 7) << qscale;
  }
}

// Rows of flat blocks: each macroblock gets its own grey level, so that
// where every macroblock landed can be read off the planes.
struct RowGeometry {
  int32_t width;
  int32_t groups;
};

class RowGeometryTest : public testing::TestWithParam<RowGeometry> {};

TEST_P(RowGeometryTest, DecodesEveryGroupAndPlacesOnlyVisibleMacroblocks) {
  const RowGeometry g = GetParam();
  auto dec = MakeDecoder(g.width, 1080, false, false);
  ASSERT_EQ(dec->mb_cols, g.width / 16);
  const RefCoder coder(*dec);
  // Grey 20 + mb (mb < 200): DC level 8 * grey reconstructs exactly.
  const auto grey = [](int32_t mb) { return 20 + mb; };
  // The padding macroblocks get grey levels of their own, so one that was placed in the picture by
  // mistake would differ from the expected 7.
  const std::vector<uint8_t> row = coder.Row(
      dec->mb_cols, 4,
      [&](int32_t mb, int32_t, int16_t* lv) { lv[0] = static_cast<int16_t>(8 * grey(mb)); });
  Planes planes(g.width, 16, false, 7);
  BitReader reader(row.data(), static_cast<int32_t>(row.size()));
  // A wrong group count shows up in the printed message and not in the return value, so the output
  // has to be captured to rule it out.
  testing::internal::CaptureStdout();
  EXPECT_EQ(planes.Decode(*dec, 0, reader), static_cast<int32_t>(row.size()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Each group was read through: the stored counts matched.
  EXPECT_EQ((dec->mb_cols + 7) / 8, g.groups);
  for (int32_t line = 0; line < 16; ++line) {
    for (int32_t x = 0; x < g.width; ++x) {
      const int32_t mb = x / 16;
      // Columns to the right of the last whole macroblock belong to none and keep the fill value.
      // At width 1000 these are luma columns 992 to 999.
      const int expected = mb < dec->mb_cols ? grey(mb) : 7;
      ASSERT_EQ(planes.y[line * planes.y_step + x], expected) << "line " << line << " x " << x;
      if (x < g.width / 2) {
        ASSERT_EQ(planes.cb[line * planes.c_step + x], x / 8 < dec->mb_cols ? grey(x / 8) : 7)
            << "line " << line << " x " << x;
      }
    }
  }
}

// Width 1920 has 120 columns and fills its 15 groups exactly. Width 1440 has 90 columns in 12
// groups, 6 of them padding, and width 1000 has 62 columns in 8 groups, 2 of them padding.
INSTANTIATE_TEST_SUITE_P(Widths, RowGeometryTest,
                         testing::Values(RowGeometry{1920, 15}, RowGeometry{1440, 12},
                                         RowGeometry{1000, 8}),
                         [](const testing::TestParamInfo<RowGeometry>& info) {
                           return std::to_string(info.param.width);
                         });

TEST(RowTest, DcPredictionRestartsEveryRowAndCarriesAcrossGroups) {
  auto dec = MakeDecoder(1920, 1080, false, false);
  const RefCoder coder(*dec);
  // Every macroblock of the row flat at grey 40 + mb % 100: the predictor must
  // carry over macroblocks and groups, and a second row must restart it.
  const std::vector<uint8_t> row = coder.Row(120, 8, [](int32_t mb, int32_t, int16_t* lv) {
    // The grey falls from 139 to 40 at macroblock 100, a DC difference of -792, so large negative
    // steps occur in the row besides the steady rise.
    lv[0] = static_cast<int16_t>(8 * (40 + mb % 100));
  });
  // One decoder handles the same row twice. Predictors left over from the first pass would shift
  // every grey level of the second. The planes are new each time, so old pixels cannot pass for a
  // correct result.
  for (int pass = 0; pass < 2; ++pass) {
    Planes planes(1920, 16, false, 0);
    BitReader reader(row.data(), static_cast<int32_t>(row.size()));
    EXPECT_EQ(planes.Decode(*dec, 0, reader), static_cast<int32_t>(row.size()));
    for (int32_t mb = 0; mb < 120; ++mb) {
      ASSERT_EQ(planes.y[15 * planes.y_step + 16 * mb + 15], 40 + mb % 100) << mb;
      ASSERT_EQ(planes.cr[8 * mb], 40 + mb % 100) << mb;
    }
  }
}

TEST(RowTest, ReportsAGroupWhoseCountDiffersAndGoesOn) {
  auto dec = MakeDecoder(1920, 1080, false, false);
  const RefCoder coder(*dec);
  std::vector<uint8_t> row = coder.Row(120, 4, [](int32_t, int32_t, int16_t* lv) { lv[0] = 800; });
  // Flipping the lowest bit changes the low count byte by one and leaves all coded data as it was.
  row[1] ^= 1;  // group 0's stored count, off by one
  Planes planes(1920, 16, false, 7);
  BitReader reader(row.data(), static_cast<int32_t>(row.size()));
  testing::internal::CaptureStdout();
  EXPECT_EQ(planes.Decode(*dec, 0, reader), static_cast<int32_t>(row.size()));
  // Exactly one message is expected, as the other 14 groups still carry correct counts.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "dec mb group wrong!\n");
  EXPECT_EQ(planes.y[15 * planes.y_step + 1919], 100);  // decoding went on
}

TEST(RowTest, ARunPastTheLastPositionEndsOnlyTheBlock) {
  auto dec = MakeDecoder(128, 1080, false, false);  // one group
  ASSERT_EQ(dec->mb_cols, 8);
  const RefCoder coder(*dec);
  // Block 0 of macroblock 0: level 1 after 62 zeros, then one more level.
  Bits bits;
  bits.Put(0, 16);
  bits.Put(4, 11);
  bits.Put(0, 1);
  int32_t pred[3] = {1024, 1024, 1024};
  coder.Dc(bits, pred[0], 1024);
  // After 62 zeros the level lands on position 1 + 62 = 63, the last one.
  coder.Ac(bits, 62, 1);
  coder.Ac(bits, 0, 1);  // passes 63; no end of block follows
  int16_t flat[64] = {1024};
  // Block 1 follows directly on the sign bit of the level that went too far. If the decoder looked
  // for an end-of-block code first, it would lose its place for the rest of the row.
  for (int n = 1; n < 8; ++n) coder.Block(bits, pred[Component(n)], flat);
  for (int mb = 1; mb < 8; ++mb) {
    bits.Put(4, 11);
    bits.Put(0, 1);
    for (int n = 0; n < 8; ++n) coder.Block(bits, pred[Component(n)], flat);
  }
  bits.Align();
  std::vector<uint8_t> row = bits.Bytes();
  // Eight almost flat macroblocks take far fewer than 256 bytes, so the high count byte can stay
  // 0.
  row[1] = static_cast<uint8_t>(row.size() - 2);
  Planes planes(128, 16, false, 7);
  BitReader reader(row.data(), static_cast<int32_t>(row.size()));
  testing::internal::CaptureStdout();
  EXPECT_EQ(planes.Decode(*dec, 0, reader), static_cast<int32_t>(row.size()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Everything after the damaged block decoded as coded.
  EXPECT_EQ(planes.y[15 * planes.y_step + 127], 128);
  EXPECT_EQ(planes.cb[15 * planes.c_step + 63], 128);
}

// ---------------------------------------------------------------------------
// The last row of a field or frame: upper blocks give grey 100, lower blocks
// grey 200; lines past the picture must stay untouched.
struct LastRow {
  int32_t height;
  bool interlaced;
  // How many of the upper eight and the lower eight lines of the last macroblock row lie inside
  // the field or frame.
  int32_t upper;
  int32_t lower;
};

class LastRowTest : public testing::TestWithParam<LastRow> {};

TEST_P(LastRowTest, WritesOnlyTheLinesInsideThePicture) {
  const LastRow c = GetParam();
  auto dec = MakeDecoder(1920, c.height, c.interlaced, false);
  const int32_t row = dec->mb_rows - 1;
  // In interlaced mode each field has half the lines and is decoded into planes of its own.
  const int32_t field_height = c.interlaced ? c.height >> 1 : c.height;
  const RefCoder coder(*dec);
  // Blocks 0 to 3 form the upper half of a macroblock and 4 to 7 the lower half, for luma and
  // chroma alike. The levels 800 and 1600 give greys 100 and 200.
  const std::vector<uint8_t> bytes = coder.Row(120, 4, [](int32_t, int32_t n, int16_t* lv) {
    lv[0] = static_cast<int16_t>(n < 4 ? 800 : 1600);
  });
  Planes planes(1920, field_height, false, 7);  // exactly the field or frame
  BitReader reader(bytes.data(), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(planes.Decode(*dec, row, reader), static_cast<int32_t>(bytes.size()));
  for (int32_t line = 16 * row; line < field_height; ++line) {
    const int32_t j = line - 16 * row;
    const int expected = j < 8 ? (j < c.upper ? 100 : 7) : (j - 8 < c.lower ? 200 : 7);
    EXPECT_EQ(planes.y[line * planes.y_step + 1919], expected) << "line " << line;
    EXPECT_EQ(planes.cr[line * planes.c_step + 959], expected) << "line " << line;
  }
}

// The last row starts at the largest multiple of 16 below the height. For 1080 that is 1072 and
// leaves 8 lines; 1084 leaves 12 and 1076 leaves 4. Interlaced 1080 has fields of 540 lines, where
// 528 leaves 12, and 1088 has 544, where 528 leaves a full 16.
INSTANTIATE_TEST_SUITE_P(Heights, LastRowTest,
                         testing::Values(LastRow{1080, false, 8, 0}, LastRow{1084, false, 8, 4},
                                         LastRow{1076, false, 4, 0}, LastRow{1080, true, 8, 4},
                                         LastRow{1088, true, 8, 8}),
                         [](const testing::TestParamInfo<LastRow>& info) {
                           return std::to_string(info.param.height) +
                                  (info.param.interlaced ? "i" : "p");
                         });

// ---------------------------------------------------------------------------
// Damaged rows: truncated at every length, bit-flipped, and random. Each is
// decoded from an exactly sized heap copy into planes of exactly one row, so
// the sanitizer sees any access outside them.
class DamagedRowTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // 8-bit on a width with padding macroblocks; 10-bit exists only at 1920.
    dec_ = MakeDecoder(Width(), 1080, false, GetParam());
    // Changed after Init, so just the row gets shorter; the width and the plane steps stay those
    // of 1920.
    if (GetParam()) dec_->mb_cols = 24;  // three groups keep every-length runs short
    const RefCoder coder(*dec_);
    std::mt19937 rng(GetParam() ? 21 : 22);
    const int max_level = GetParam() ? 4096 : 1024;
    // A realistic row: DC levels that wander, a few AC levels, now and then
    // an escaped one.
    int32_t dc = coder.DcStart();
    row_ = coder.Row(dec_->mb_cols, 8, [&](int32_t, int32_t, int16_t* lv) {
      // The level moves by -32 to 32 from block to block and is clamped to the range of the bit
      // depth. The variable outlives the single call, so the walk goes on through the whole row.
      dc = std::clamp(dc + static_cast<int32_t>(rng() % 65) - 32, 0, GetParam() ? 8182 : 2039);
      lv[0] = static_cast<int16_t>(dc);
      for (int i = 1; i < 64; ++i) {
        // About one position in sixteen gets a level, some four per block.
        if (rng() % 16) continue;
        const int mag =
            rng() % 16 ? 1 + static_cast<int>(rng() % 8) : 1 + static_cast<int>(rng() % max_level);
        lv[i] = static_cast<int16_t>(rng() % 2 ? -mag : mag);
      }
    });
  }

  // Decodes `bytes` as row 0 and checks what every row must satisfy.
  void DecodeDamaged(const std::vector<uint8_t>& bytes) {
    // At least one byte is allocated, so the reader gets a real pointer for an empty row too, and
    // memcpy is skipped for it.
    const auto copy = std::make_unique<uint8_t[]>(std::max<size_t>(bytes.size(), 1));
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    const auto size = static_cast<int32_t>(bytes.size());
    BitReader reader(copy.get(), size);
    const int32_t consumed = planes_.Decode(*dec_, 0, reader);
    // The reader stops at most eight bits past the row, so the decoder can report one byte more
    // than there is. A failed ASSERT leaves just this helper, which is why the callers check
    // HasFatalFailure themselves.
    ASSERT_LE(consumed, size + 1);
    ASSERT_LE(reader.bit_pos, reader.bit_limit);
  }

  static int32_t Width() { return GetParam() ? 1920 : 1000; }

  std::unique_ptr<DNXHDDecoder> dec_;
  std::vector<uint8_t> row_;
  // Reused by all decodes of a test. This is fine for the damaged rows, whose pixels are not
  // compared.
  Planes planes_{Width(), 16, GetParam(), 0};
};

// The baseline for the damaged rows: it shows that the generated row is valid before any damage is
// done to it.
TEST_P(DamagedRowTest, IntactRowIsConsumedExactly) {
  BitReader reader(row_.data(), static_cast<int32_t>(row_.size()));
  testing::internal::CaptureStdout();
  EXPECT_EQ(planes_.Decode(*dec_, 0, reader), static_cast<int32_t>(row_.size()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_P(DamagedRowTest, TruncatedAtEveryLength) {
  testing::internal::CaptureStdout();
  for (size_t length = 0; length < row_.size(); ++length) {
    DecodeDamaged(
        std::vector<uint8_t>(row_.begin(), row_.begin() + static_cast<ptrdiff_t>(length)));
    if (HasFatalFailure()) break;
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  // Cutting a row short must be noticed for at least one length. Which lengths print the message
  // is left open.
  EXPECT_NE(printed.find("dec mb group wrong!\n"), std::string::npos);
}

TEST_P(DamagedRowTest, BitFlippedAndRandom) {
  std::mt19937 rng(GetParam() ? 31 : 32);
  testing::internal::CaptureStdout();
  for (int trial = 0; trial < 300 && !HasFatalFailure(); ++trial) {
    std::vector<uint8_t> bytes = row_;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Two flips may hit the same bit and cancel out. That does no harm, because the checks hold
    // for an intact row too.
    for (int i = 0; i < flips; ++i)
      bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    DecodeDamaged(bytes);
  }
  for (int trial = 0; trial < 150 && !HasFatalFailure(); ++trial) {
    // The size runs from 0 to 2999 bytes, so empty rows can come up as well.
    std::vector<uint8_t> bytes(rng() % 3000);
    const bool ones = trial % 10 == 0;  // long codes and escapes everywhere
    for (uint8_t& byte : bytes) byte = ones ? 0xFF : static_cast<uint8_t>(rng());
    DecodeDamaged(bytes);
  }
  // The captured text is dropped: whether a message appears depends on the damage, and the capture
  // just keeps the messages out of the test log.
  testing::internal::GetCapturedStdout();
}

INSTANTIATE_TEST_SUITE_P(BitDepths, DamagedRowTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "TenBit" : "EightBit";
                         });

}  // namespace
