#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DNXHDEncoder.h"
#include "bit_depth.h"
#include "enc_bit_writer.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;

// ---------------------------------------------------------------------------
// Reference: the coded row as a string of '0' and '1', built from the profile's
// own tables by search (not from the encoder's rearranged lookup tables).

void Bits(std::string& s, uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) s += ((value >> i) & 1) ? '1' : '0';
}

std::vector<uint8_t> Pack(const std::string& s) {
  std::vector<uint8_t> out((s.size() + 7) / 8, 0);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

int BitLength(int v) {
  int n = 0;
  while (v >> n) ++n;
  return n;
}

void RefAc(std::string& s, const CidProfile& p, int level, int run) {
  const int mag = std::abs(level);
  const int flags = (mag > 64 ? 1 : 0) | (run > 0 ? 2 : 0);
  const int code = 2 * ((mag - 1) % 64 + 1) + 1;
  int k = 0;
  while (!(p.ac_symbols[2 * k] == code && p.ac_symbols[2 * k + 1] == flags)) ++k;
  Bits(s, p.ac_codes[k], p.ac_lengths[k]);
  Bits(s, level < 0 ? 1 : 0, 1);
  if (mag > 64) Bits(s, (mag - 1) / 64, p.level_high_bits);
  if (run > 0) {
    int j = 0;
    while (p.run_values[j] != run) ++j;
    Bits(s, p.run_codes[j], p.run_lengths[j]);
  }
}

void RefBlock(std::string& s, const CidProfile& p, const int16_t* block, int& pred) {
  const int d = block[0] - pred;
  pred = block[0];
  const int n = BitLength(std::abs(d));
  Bits(s, p.dc_codes[n], p.dc_lengths[n]);
  if (d > 0) Bits(s, d, n);
  if (d < 0) Bits(s, d - 1 + (1 << n), n);
  int run = 0;
  int last = 63;
  while (last > 0 && block[last] == 0) --last;
  for (int i = 1; i <= last; ++i) {
    if (block[i] == 0) {
      ++run;
    } else {
      RefAc(s, p, block[i], run);
      run = 0;
    }
  }
  Bits(s, p.ac_codes[p.eob_symbol], p.ac_lengths[p.eob_symbol]);
}

// Padding macroblocks: blocks that repeat their component's predictor, no AC.
std::string RefRow(const CidProfile& p, bool ten_bit, int mb_cols, const int16_t* levels,
                   uint32_t qscale) {
  static const int16_t kZero[64] = {};
  const int component[8] = {0, 0, 1, 2, 0, 0, 1, 2};
  int pred[3];
  std::fill(pred, pred + 3, DcPredictorReset(ten_bit));
  std::string row;
  for (int g = 0; g < (mb_cols + 7) / 8; ++g) {
    std::string group;
    for (int i = 0; i < 8; ++i) {
      const int m = 8 * g + i;
      Bits(group, qscale, 11);
      Bits(group, 0, 1);
      for (int b = 0; b < 8; ++b) {
        int& pr = pred[component[b]];
        if (m < mb_cols) {
          RefBlock(group, p, levels + 512 * m + 64 * b, pr);
        } else {
          int16_t pad[64];
          std::memcpy(pad, kZero, sizeof pad);
          pad[0] = static_cast<int16_t>(pr);
          RefBlock(group, p, pad, pr);
        }
      }
    }
    while (group.size() % 8) group += '0';
    Bits(row, group.size() / 8, 16);
    row += group;
  }
  return row;
}

std::string ToBits(const uint8_t* bytes, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) Bits(s, bytes[i], 8);
  return s;
}

// ---------------------------------------------------------------------------
// An encoder set up for one row of `mb_cols` macroblocks, without Init.

struct RowSetup {
  std::unique_ptr<DNXHDEncoder> enc = std::make_unique<DNXHDEncoder>();
  std::vector<uint8_t> buffer;

  RowSetup(int32_t id, int32_t mb_cols, bool ten_bit) {
    enc->width = 16 * mb_cols;
    enc->height = 16;
    enc->mb_rows = 1;
    enc->mb_cols = mb_cols;
    enc->interlaced = false;
    enc->ten_bit = ten_bit;
    const size_t values = static_cast<size_t>(32) * enc->width;
    enc->coef[0] = qo::MakeAligned<int16_t>(values);
    enc->levels[0] = qo::MakeAligned<int16_t>(values);
    std::fill_n(enc->levels[0].get(), values, int16_t{0});
    enc->InitCidTables(id);
    buffer.assign(static_cast<size_t>(DNXHDEncoder::MaxSliceBytes(mb_cols, ten_bit)) + 64,
                  kSentinel);
  }

  int16_t* Block(int m, int b) { return enc->levels[0].get() + 512 * m + 64 * b; }

  void FillDc(int16_t dc) {
    for (int m = 0; m < enc->mb_cols; ++m)
      for (int b = 0; b < 8; ++b) Block(m, b)[0] = dc;
  }

  // Codes the row from the levels as they stand; checks the writer's final
  // state and that nothing at or beyond the result was written.
  int32_t Encode(uint32_t qscale) {
    BitWriter writer(buffer.data());
    const int32_t bytes = enc->EncodeSliceRow(writer, 0, 0, qscale, 0, false);
    EXPECT_EQ(writer.index, 8 * bytes);
    EXPECT_EQ(writer.accumulator, 0u);
    EXPECT_TRUE(std::all_of(buffer.begin() + bytes, buffer.end(), [](uint8_t v) {
      return v == kSentinel;
    })) << "byte written beyond the row";
    return bytes;
  }

  std::string Reference(uint32_t qscale) const {
    return RefRow(*enc->profile, enc->ten_bit, enc->mb_cols, enc->levels[0].get(), qscale);
  }
};

// ---------------------------------------------------------------------------

TEST(BitWriter, MatchesABitStringAcrossWordBoundaries) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> buffer(2048, kSentinel);
    BitWriter w(buffer.data());
    std::string ref;
    const int ops = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < ops; ++i) {
      if (rng() % 10 == 0) {
        w.AlignToByte();
        while (ref.size() % 8) ref += '0';
      } else {
        const int n = 1 + static_cast<int>(rng() % 32);
        const uint32_t v = static_cast<uint32_t>(rng());  // high bits must be ignored
        w.Append(v, n);
        Bits(ref, v, n);
      }
      ASSERT_EQ(w.index, static_cast<int32_t>(ref.size()));
    }
    w.AlignToByte();
    while (ref.size() % 8) ref += '0';
    w.Flush();
    EXPECT_EQ(w.accumulator, 0u);
    const size_t bytes = ref.size() / 8;
    EXPECT_EQ(ToBits(buffer.data(), bytes), ref);
    EXPECT_TRUE(std::all_of(buffer.begin() + bytes, buffer.end(),
                            [](uint8_t v) { return v == kSentinel; }));
  }
}

TEST(BitWriter, StoresWholeWordsAndFlushesTheRest) {
  std::vector<uint8_t> buffer(32, kSentinel);
  BitWriter w(buffer.data());
  w.Append(0xDEADBEEF, 32);
  w.Append(0x01234567, 32);  // completes word 0 exactly
  EXPECT_EQ(w.accumulator, 0u);
  EXPECT_EQ(buffer[7], 0x67);
  EXPECT_EQ(buffer[8], kSentinel);
  w.Append(0x3, 2);  // "11"
  w.AlignToByte();   // -> 0xC0
  EXPECT_EQ(w.index, 72);
  EXPECT_EQ(buffer[8], kSentinel) << "partial words wait for Flush";
  w.Append(0xFFFFFF, 24);
  w.Append(0x5, 3);
  w.Append(0, 22);
  w.AlignToByte();  // padding bits that complete word 1
  EXPECT_EQ(w.index, 128);
  EXPECT_EQ(w.accumulator, 0u);
  const uint8_t word1[8] = {0xC0, 0xFF, 0xFF, 0xFF, 0xA0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(buffer.data() + 8, word1, 8));
  w.Flush();  // nothing pending: nothing stored
  EXPECT_EQ(buffer[16], kSentinel);
  w.Append(0x81, 8);
  w.Append(0x1, 1);
  w.AlignToByte();
  w.Flush();
  EXPECT_EQ(buffer[16], 0x81);
  EXPECT_EQ(buffer[17], 0x80);
  EXPECT_EQ(buffer[18], kSentinel);
}

TEST(BitWriter, PatchByteReachesBufferAndAccumulator) {
  std::vector<uint8_t> buffer(16, kSentinel);
  BitWriter w(buffer.data());
  w.Append(0, 16);
  w.Append(0xFF, 8);
  w.PatchByte(1, 0x5A);  // still in the accumulator
  w.Append(0, 32);
  w.Append(0, 16);       // word 0 stored
  w.PatchByte(0, 0x3C);  // now in the buffer
  w.Flush();
  EXPECT_EQ(buffer[0], 0x3C);
  EXPECT_EQ(buffer[1], 0x5A);
  EXPECT_EQ(buffer[2], 0xFF);
  EXPECT_EQ(buffer[8], 0x00);
  EXPECT_EQ(buffer[9], kSentinel);
}

// ---------------------------------------------------------------------------

TEST(RowCoder, FlatEightBitRow) {
  RowSetup row(1273, 16, false);
  row.FillDc(1024);
  const int32_t bytes = row.Encode(4);
  ASSERT_EQ(bytes, 124);
  const uint8_t head[] = {0x00, 0x3C, 0x00, 0x81, 0x45, 0x14, 0x51, 0x45, 0x14, 0x50};
  EXPECT_EQ(0, std::memcmp(row.buffer.data(), head, sizeof head));
  EXPECT_EQ(row.buffer[62], 0x00);  // second group's count: 60
  EXPECT_EQ(row.buffer[63], 0x3C);
  EXPECT_EQ(Pack(row.Reference(4)),
            std::vector<uint8_t>(row.buffer.begin(), row.buffer.begin() + bytes));
}

TEST(RowCoder, FlatTenBitRow) {
  RowSetup row(1235, 16, true);
  row.FillDc(4095);
  const int32_t bytes = row.Encode(8);
  ASSERT_EQ(bytes, 158);
  const uint8_t head[] = {0x00, 0x4E, 0x01, 0x0F, 0x97, 0x57};
  EXPECT_EQ(0, std::memcmp(row.buffer.data(), head, sizeof head));
  EXPECT_EQ(row.buffer[80], 0x00);  // second group: 78 bytes, count 76
  EXPECT_EQ(row.buffer[81], 76);
  // First Y, Cb and Cr blocks: d = -1; every other block: category 0.
  const std::string bits = ToBits(row.buffer.data(), bytes);
  EXPECT_EQ(bits.substr(16, 12), "000000010000");
  EXPECT_EQ(bits.substr(28, 11), "11111001011");
}

TEST(RowCoder, WorkedBlocks) {
  struct Entry {
    int pos, level;
  };
  struct Case {
    const char* name;
    int32_t id;
    bool ten_bit;
    int16_t dc;
    std::vector<Entry> ac;
    std::string bits;  // block 0 of macroblock 0; spaces between fields
  };
  // clang-format off
  const Case cases[] = {
      {"dc only, 8-bit", 1237, false, 1024, {}, "000 101"},
      {"dc only, 10-bit", 1235, true, 4096, {}, "1010 1011"},
      // DC category 3 and the bits of 6; level 1; level 2 negative; level 3
      // with run 2; end of block.
      {"small levels", 1237, false, 1030, {{1, 1}, {2, -2}, {5, 3}},
       "001 110 00 0 100 1 111011 0 100 101"},
      // Two escaped levels with high part 1, the second with run 1.
      {"escaped levels", 1237, false, 1024, {{1, 100}, {3, -65}},
       "000 1111111101111110 0 0001 1111111111000000 1 0001 0 101"},
      // d = -96 written as 31; level 70 with its 6-bit high part; level 1
      // with run 7.
      {"10-bit escape and run", 1235, true, 4000, {{1, -70}, {9, 1}},
       "010 0011111 11111111000001 1 000001 01 0 11010 1011"},
      // AC index 255, sign, high part 1111, run 62.
      {"largest escapable 8-bit level", 1237, false, 1024, {{63, -1024}},
       "000 1111111111111111 1 1111 111101110 101"},
      {"largest escapable 10-bit level", 1235, true, 4096, {{1, 4096}}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowSetup row(c.id, 1, c.ten_bit);
    row.FillDc(DcPredictorReset(c.ten_bit));
    row.Block(0, 0)[0] = c.dc;
    for (const Entry& e : c.ac) row.Block(0, 0)[e.pos] = static_cast<int16_t>(e.level);
    const int32_t bytes = row.Encode(1);
    const std::string bits = ToBits(row.buffer.data(), bytes);
    EXPECT_EQ(bits, row.Reference(1));
    std::string expected = c.bits;
    std::erase(expected, ' ');
    // After the group's byte count (16 bits) and the macroblock header (12).
    EXPECT_EQ(bits.substr(28, expected.size()), expected);
  }
}

TEST(RowCoder, ShortLastGroupIsPaddedToEightMacroblocks) {
  // Five columns: one group of eight macroblocks; the three padding ones
  // repeat the predictors left by the fifth.
  RowSetup row(1273, 5, false);
  std::mt19937 rng(7);
  for (int m = 0; m < 5; ++m)
    for (int b = 0; b < 8; ++b) row.Block(m, b)[0] = static_cast<int16_t>(rng() % 2040);
  row.Block(4, 7)[9] = -3;
  const int32_t bytes = row.Encode(20);
  const std::vector<uint8_t> ref = Pack(row.Reference(20));
  ASSERT_EQ(static_cast<size_t>(bytes), ref.size());
  EXPECT_EQ(std::vector<uint8_t>(row.buffer.begin(), row.buffer.begin() + bytes), ref);
  EXPECT_EQ((row.buffer[0] << 8) | row.buffer[1], bytes - 2);
  // Padding: 3 macroblocks of a 12-bit header and 8 blocks of "000" "101",
  // then the zero bits up to the byte boundary.
  std::string pad_mb = "000000101000";
  for (int i = 0; i < 8; ++i) pad_mb += "000101";
  const std::string bits = ToBits(row.buffer.data(), bytes);
  const size_t content_end = bits.find_last_of('1') + 1;
  ASSERT_GE(content_end, 3 * pad_mb.size());
  EXPECT_EQ(bits.substr(content_end - 3 * pad_mb.size()),
            pad_mb + pad_mb + pad_mb + std::string(bits.size() - content_end, '0'));
}

TEST(RowCoder, GroupsEndingOnWordBoundaries) {
  // A flat 8-bit group is 496 bits; each level 2 at position 1 adds "100" "0".
  // Four of them end the group's last macroblock exactly on bit 512, three end
  // it at 508 so that the padding completes the word.
  for (const int extra : {3, 4}) {
    SCOPED_TRACE(extra);
    RowSetup row(1273, 16, false);
    row.FillDc(1024);
    for (int b = 0; b < extra; ++b) row.Block(7, b)[1] = 2;
    const int32_t bytes = row.Encode(4);
    ASSERT_EQ(bytes, 64 + 62);
    EXPECT_EQ(row.buffer[0], 0);
    EXPECT_EQ(row.buffer[1], 62);
    EXPECT_EQ(Pack(row.Reference(4)),
              std::vector<uint8_t>(row.buffer.begin(), row.buffer.begin() + bytes));
  }
}

TEST(RowCoder, LevelsBeyondTheCodesStayWellFormed) {
  // The transform never produces them; if they occur anyway, a DC difference
  // is limited to the largest category (and the predictor follows the coded
  // value) and a magnitude to the largest the escape carries, so the row
  // codes the nearest levels it can express.
  struct Case {
    int32_t id;
    bool ten_bit;
    int16_t dc, dc_coded, ac, ac_coded;
  };
  const Case cases[] = {{1273, false, 5000, 1024 + 2047, 2000, 1024},
                        {1273, false, -3000, 1024 - 2047, -32768, -1024},
                        {1235, true, 20000, 4096 + 8191, -5000, -4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dc);
    RowSetup odd(c.id, 1, c.ten_bit), coded(c.id, 1, c.ten_bit);
    odd.FillDc(c.dc_coded);
    coded.FillDc(c.dc_coded);
    odd.Block(0, 0)[0] = c.dc;
    odd.Block(0, 1)[7] = c.ac;
    coded.Block(0, 1)[7] = c.ac_coded;
    const int32_t bytes = odd.Encode(2);
    ASSERT_EQ(bytes, coded.Encode(2));
    EXPECT_EQ(0, std::memcmp(odd.buffer.data(), coded.buffer.data(), bytes));
  }
}

TEST(RowCoder, EmptyRowCodesNothing) {
  RowSetup row(1273, 0, false);
  EXPECT_EQ(row.Encode(4), 0);
}

TEST(RowCoder, MatchesReferenceOnRandomLevels) {
  struct Case {
    int32_t id;
    bool ten_bit;
    int32_t mb_cols;
  };
  const Case cases[] = {{1237, false, 16}, {1242, false, 120}, {1273, false, 13},
                        {1273, false, 1},  {1235, true, 24},   {1241, true, 9}};
  std::mt19937 rng(20240611);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " cols " << c.mb_cols);
    RowSetup row(c.id, c.mb_cols, c.ten_bit);
    const int max_dc = c.ten_bit ? 8182 : 2039;
    const int max_ac = c.ten_bit ? 4096 : 1024;
    for (int round = 0; round < 6; ++round) {
      // Density from nearly empty to nearly full blocks; mostly small levels,
      // some escaped ones up to the largest the escape can carry.
      const unsigned density = 1 + static_cast<unsigned>(round) * 3;
      for (int m = 0; m < c.mb_cols; ++m) {
        for (int b = 0; b < 8; ++b) {
          int16_t* blk = row.Block(m, b);
          blk[0] = static_cast<int16_t>(rng() % (max_dc + 1));
          for (int i = 1; i < 64; ++i) {
            int v = 0;
            if (rng() % 16 < density) {
              const unsigned kind = rng() % 16;
              v = kind < 12   ? 1 + static_cast<int>(rng() % 8)
                  : kind < 15 ? 1 + static_cast<int>(rng() % 200)
                              : max_ac - static_cast<int>(rng() % 3);
              if (rng() & 1) v = -v;
            }
            blk[i] = static_cast<int16_t>(v);
          }
        }
      }
      const uint32_t qscale = row.enc->qscale_table[rng() % 64];
      std::fill(row.buffer.begin(), row.buffer.end(), kSentinel);
      const int32_t bytes = row.Encode(qscale);
      const std::vector<uint8_t> ref = Pack(row.Reference(qscale));
      ASSERT_EQ(static_cast<size_t>(bytes), ref.size());
      ASSERT_EQ(std::vector<uint8_t>(row.buffer.begin(), row.buffer.begin() + bytes), ref);
    }
  }
}

TEST(RowCoder, WorstCaseRowReachesTheBound) {
  // Every DC difference in the top category, every AC level escaped with a
  // 16-bit code and no runs: the coded row is exactly MaxSliceBytes.
  struct Case {
    int32_t id;
    bool ten_bit;
    int16_t dc_high, ac;
  };
  const Case cases[] = {{1237, false, 2039, -66}, {1235, true, 8182, 107}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    RowSetup row(c.id, 16, c.ten_bit);
    for (int m = 0; m < 16; ++m) {
      for (int b = 0; b < 8; ++b) {
        int16_t* blk = row.Block(m, b);
        // Per component the DC goes 0, high, 0, ... from the start predictor
        // 1024 (4096), so every |d| is at least 1024 (4096).
        const int nth = (b & 2) ? 2 * m + (b >> 2) : 4 * m + (b & 1) + 2 * (b >> 2);
        blk[0] = nth % 2 == 0 ? 0 : c.dc_high;
        std::fill(blk + 1, blk + 64, c.ac);
      }
    }
    const int32_t bytes = row.Encode(1024);
    EXPECT_EQ(bytes, DNXHDEncoder::MaxSliceBytes(16, c.ten_bit));
    EXPECT_EQ(Pack(row.Reference(1024)),
              std::vector<uint8_t>(row.buffer.begin(), row.buffer.begin() + bytes));
  }
}

TEST(RowCoder, MaxSliceBytes) {
  EXPECT_EQ(DNXHDEncoder::MaxSliceBytes(0, false), 0);
  EXPECT_EQ(DNXHDEncoder::MaxSliceBytes(1, false), 10758);
  EXPECT_EQ(DNXHDEncoder::MaxSliceBytes(8, false), 10758);
  EXPECT_EQ(DNXHDEncoder::MaxSliceBytes(9, true), 2 * 11798);
  EXPECT_EQ(DNXHDEncoder::MaxSliceBytes(120, false), 15 * 10758);
  EXPECT_EQ(DNXHDEncoder::MaxSliceBytes(240, true), 30 * 11798);
  EXPECT_EQ(DNXHDEncoder::MaxSliceBytes(-5, true), 0);
  EXPECT_EQ(DNXHDEncoder::MaxSliceBytes(INT32_MAX, true), INT32_MAX);
}

TEST(RowCoder, QuantizesFirstWhenAsked) {
  // A flat 8-bit picture of 128 through transform, quantiser index 3 and the
  // row coder gives the flat worked row.
  RowSetup row(1273, 16, false);
  std::vector<uint8_t> y(256 * 16, 128), cb(128 * 16, 128), cr(128 * 16, 128);
  const LowlatencyPicture pic{y.data(), cb.data(), cr.data(), 256, 128, 128, 256, 16, 0};
  row.enc->TransformSlice(pic, 0, 0);
  std::fill_n(row.enc->levels[0].get(), 32 * 256, int16_t{-7});
  BitWriter writer(row.buffer.data());
  const int32_t bytes = row.enc->EncodeSliceRow(writer, 0, 0, row.enc->qscale_table[3], 3, true);
  ASSERT_EQ(bytes, 124);
  const uint8_t head[] = {0x00, 0x3C, 0x00, 0x81, 0x45, 0x14, 0x51, 0x45, 0x14, 0x50};
  EXPECT_EQ(0, std::memcmp(row.buffer.data(), head, sizeof head));
}

}  // namespace
