// Compression-ID profiles: the 20 rows, their lookups, the shared tables
// behind them, the code tables' structure, and the compression-ID choice.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cid_profiles.h"
#include "cid_tables.h"
#include "kex_lowlatency.h"
#include "vlc.h"

namespace {

using namespace cid_tables;

// Code of `length` bits as a bit string, first bit on the left.
std::string Bits(uint32_t code, int length) {
  // Walks from bit length - 1 down to bit 0, so leading zeros survive: code 1 with length 3 gives
  // "001", not "1". Comparing these strings therefore checks a code's value and its length at
  // once.
  std::string s;
  for (int b = length - 1; b >= 0; --b) s += ((code >> b) & 1) ? '1' : '0';
  return s;
}

// One expected row. The table pointers are compared by address, not by content, so a row passes
// only if it shares the very arrays named here; the values inside those arrays are checked by the
// CidTables tests. Rows are filled by position, so the field order must match kRows.
struct RowCase {
  // unit_bytes equals frame_bytes except in rows with flag bit 0 set, where it is half: 1241 has
  // 917504 and 458752.
  int32_t id, width, height, frame_bytes, unit_bytes;
  uint16_t flags;
  int32_t level_high_bits, sample_bits, eob_symbol;
  const uint8_t *luma, *chroma, *dc;
  const uint16_t* ac;
  const uint16_t* run;
  const uint8_t* run_values;
  // Holds just the nonzero rates, at most five; the test pads the list with zeros to the five
  // slots of the profile.
  std::vector<int32_t> bit_rates;
  // Numerator of the packet size fraction, or 0 for rows with a fixed frame size.
  int32_t scale_num;
};

// clang-format off
const RowCase kRows[] = {
    {1235, 1920, 1080, 917504, 917504, 0, 6, 10, 4, kLumaWeights1235, kChromaWeights1235,
     kDcCodes10Bit, kAcCodes1235, kRunCodes1235, kRunValues1235, {175, 185, 365, 440}, 0},
    {1237, 1920, 1080, 606208, 606208, 0, 4, 8, 3, kLumaWeights1237, kChromaWeights1237,
     kDcCodes8Bit, kAcCodes1237, kRunCodes1237, kRunValues1237, {115, 120, 145, 240, 290}, 0},
    {1238, 1920, 1080, 917504, 917504, 0, 4, 8, 4, kLumaWeights1238, kChromaWeights1238,
     kDcCodes8Bit, kAcCodes1238, kRunCodes1235, kRunValues1238, {175, 185, 220, 365, 440}, 0},
    {1241, 1920, 1080, 917504, 458752, 1, 6, 10, 4, kLumaWeights1241, kChromaWeights1241,
     kDcCodes10Bit, kAcCodes1235, kRunCodes1235, kRunValues1235, {185, 220}, 0},
    {1242, 1920, 1080, 606208, 303104, 1, 4, 8, 3, kLumaWeights1242, kChromaWeights1242,
     kDcCodes8Bit, kAcCodes1237, kRunCodes1237, kRunValues1237, {120, 145}, 0},
    {1243, 1920, 1080, 917504, 458752, 1, 4, 8, 4, kLumaWeights1243, kChromaWeights1243,
     kDcCodes8Bit, kAcCodes1238, kRunCodes1235, kRunValues1238, {185, 220}, 0},
    {1244, 1440, 1080, 606208, 303104, 1, 4, 8, 3, kLumaWeights1244, kChromaWeights1244,
     kDcCodes8Bit, kAcCodes1237, kRunCodes1237, kRunValues1237, {120, 145}, 0},
    {1250, 1280, 720, 458752, 458752, 0, 6, 10, 4, kLumaWeights1250, kChromaWeights1250,
     kDcCodes10Bit, kAcCodes1250, kRunCodes1250, kRunValues1250, {90, 180, 220}, 0},
    {1251, 1280, 720, 458752, 458752, 0, 4, 8, 4, kLumaWeights1251, kChromaWeights1251,
     kDcCodes8Bit, kAcCodes1251, kRunCodes1250, kRunValues1250, {90, 110, 180, 220}, 0},
    {1252, 1280, 720, 303104, 303104, 0, 4, 8, 5, kLumaWeights1252, kChromaWeights1252,
     kDcCodes8Bit, kAcCodes1252, kRunCodes1250, kRunValues1250, {60, 75, 120, 145}, 0},
    {1253, 1920, 1080, 188416, 188416, 0, 4, 8, 3, kLumaWeights1237, kChromaWeights1237,
     kDcCodes8Bit, kAcCodes1237, kRunCodes1237, kRunValues1237, {36, 45, 75, 90}, 0},
    {1256, 1920, 1080, 1835008, 1835008, 4, 6, 10, 4, kLumaWeights1235, kLumaWeights1235,
     kDcCodes10Bit, kAcCodes1235, kRunCodes1235, kRunValues1235, {350, 390, 440, 730, 880}, 0},
    {1258, 960, 720, 212992, 212992, 0, 4, 8, 5, kLumaWeights1252, kChromaWeights1252,
     kDcCodes8Bit, kAcCodes1252, kRunCodes1250, kRunValues1250, {42, 60, 75, 115}, 0},
    {1259, 1440, 1080, 417792, 417792, 0, 4, 8, 3, kLumaWeights1237, kChromaWeights1237,
     kDcCodes8Bit, kAcCodes1237, kRunCodes1237, kRunValues1237, {63, 84, 100, 110}, 0},
    {1260, 1440, 1080, 835584, 417792, 3, 4, 8, 3, kLumaWeights1244, kChromaWeights1244,
     kDcCodes8Bit, kAcCodes1237, kRunCodes1237, kRunValues1237, {80, 90, 100, 110}, 0},
    {1270, 0, 0, 0, 0, 4, 6, 0, 4, kLumaWeights1235, kLumaWeights1235, kDcCodes10Bit,
     kAcCodes1235, kRunCodes1235, kRunValues1235, {}, 57344},
    {1271, 0, 0, 0, 0, 0, 6, 0, 4, kLumaWeights1241, kChromaWeights1241, kDcCodes10Bit,
     kAcCodes1235, kRunCodes1235, kRunValues1235, {}, 28672},
    {1272, 0, 0, 0, 0, 0, 4, 8, 4, kLumaWeights1238, kChromaWeights1238, kDcCodes8Bit,
     kAcCodes1238, kRunCodes1235, kRunValues1238, {}, 28672},
    {1273, 0, 0, 0, 0, 0, 4, 8, 3, kLumaWeights1237, kChromaWeights1237, kDcCodes8Bit,
     kAcCodes1237, kRunCodes1237, kRunValues1237, {}, 18944},
    {1274, 0, 0, 0, 0, 0, 4, 8, 3, kLumaWeights1237, kChromaWeights1237, kDcCodes8Bit,
     kAcCodes1237, kRunCodes1237, kRunValues1237, {}, 5888},
};
// clang-format on

TEST(CidProfiles, RowsInTableOrder) {
  // Must be an ASSERT: the loop below indexes kRows up to kCidProfileCount, and a shorter kRows
  // would be read past its end.
  ASSERT_EQ(std::size(kRows), static_cast<size_t>(kCidProfileCount));
  for (int i = 0; i < kCidProfileCount; ++i) {
    const RowCase& c = kRows[i];
    const CidProfile& p = cid_profiles[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(p.compression_id, c.id);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.frame_bytes, c.frame_bytes);
    EXPECT_EQ(p.unit_bytes, c.unit_bytes);
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_EQ(p.level_high_bits, c.level_high_bits);
    EXPECT_EQ(p.sample_bits, c.sample_bits);
    EXPECT_EQ(p.eob_symbol, c.eob_symbol);
    EXPECT_EQ(p.luma_weights, c.luma);
    EXPECT_EQ(p.chroma_weights, c.chroma);
    EXPECT_EQ(p.dc_codes, c.dc);
    // The codes mean nothing without their lengths, so the expected lengths are derived from which
    // DC code table the row names.
    EXPECT_EQ(p.dc_lengths, c.dc == kDcCodes10Bit ? kDcLengths10Bit : kDcLengths8Bit);
    EXPECT_EQ(p.ac_codes, c.ac);
    // Lengths and symbols belong to the same AC table as the codes.
    const std::pair<const uint16_t*, std::pair<const uint8_t*, const uint8_t*>> ac_sets[] = {
        {kAcCodes1235, {kAcLengths1235, kAcSymbols1235}},
        {kAcCodes1237, {kAcLengths1237, kAcSymbols1237}},
        {kAcCodes1238, {kAcLengths1238, kAcSymbols1238}},
        {kAcCodes1250, {kAcLengths1250, kAcSymbols1250}},
        {kAcCodes1251, {kAcLengths1251, kAcSymbols1251}},
        {kAcCodes1252, {kAcLengths1252, kAcSymbols1252}}};
    // A row matches the one entry holding its AC codes, and the others are skipped. A new AC table
    // needs its own entry in ac_sets to have its lengths and symbols compared.
    for (const auto& [codes, rest] : ac_sets) {
      if (codes != c.ac) continue;
      EXPECT_EQ(p.ac_lengths, rest.first);
      EXPECT_EQ(p.ac_symbols, rest.second);
    }
    EXPECT_EQ(p.run_codes, c.run);
    // Run lengths follow the run codes, but run values are listed apart because they vary on their
    // own: 1235 and 1238 share kRunCodes1235 and yet use different value tables.
    EXPECT_EQ(p.run_lengths, c.run == kRunCodes1235   ? kRunLengths1235
                             : c.run == kRunCodes1237 ? kRunLengths1237
                                                      : kRunLengths1250);
    EXPECT_EQ(p.run_values, c.run_values);
    std::vector<int32_t> rates = c.bit_rates;
    rates.resize(5, 0);
    EXPECT_EQ(std::vector<int32_t>(p.bit_rates, p.bit_rates + 5), rates);
    EXPECT_EQ(p.packet_scale_num, c.scale_num);
    // The denominator is 255 exactly where a numerator exists. Fixed rows hold 0 in both, so
    // packet_scale_num has to be tested before dividing.
    EXPECT_EQ(p.packet_scale_den, c.scale_num ? 255 : 0);
    // Flag bit 2 marks exactly the rows whose chroma matrix is their luma.
    EXPECT_EQ((p.flags & 4) != 0, p.chroma_weights == p.luma_weights);
  }
  // The variable-size fractions name the frame sizes of fixed rows.
  const std::pair<int32_t, int32_t> scale_frames[] = {
      {1270, 1256}, {1271, 1235}, {1272, 1238}, {1273, 1237}, {1274, 1253}};
  // With 8160 as the multiplier the fraction reduces to numerator * 32, as 8160 / 255 = 32: row
  // 1270 gives 57344 * 32 = 1835008, the frame size of 1256. The remainder is checked too, since
  // integer division would hide an inexact fraction.
  for (const auto& [variable, fixed] : scale_frames) {
    const CidProfile* v = FindCidProfile(variable);
    EXPECT_EQ(int64_t{v->packet_scale_num} * 8160 / v->packet_scale_den, GetCidFrameSize(fixed));
    EXPECT_EQ(int64_t{v->packet_scale_num} * 8160 % v->packet_scale_den, 0);
  }
}

TEST(CidProfiles, Lookups) {
  const CidProfile* p1235 = FindCidProfile(1235);
  ASSERT_NE(p1235, nullptr);
  // The lookup returns a pointer into cid_profiles itself, not to a copy.
  EXPECT_EQ(p1235, &cid_profiles[0]);
  EXPECT_EQ(p1235->frame_bytes, 917504);
  EXPECT_EQ(p1235->eob_symbol, 4);
  EXPECT_EQ(FindCidProfileIndex(1274), 19);
  // Looking up each row's own ID must lead back to that row. This also rules out duplicate IDs,
  // because one lookup could not return two different indices.
  for (int i = 0; i < kCidProfileCount; ++i)
    EXPECT_EQ(FindCidProfileIndex(cid_profiles[i].compression_id), i);
  // Covers a gap between two rows (1236), the neighbours just outside the range (1234 and 1275),
  // and zero, negative and far larger values.
  for (int32_t missing : {1236, 0, -1, 1300, 1275, 1234})
    EXPECT_EQ(FindCidProfileIndex(missing), -1) << missing;
  EXPECT_EQ(FindCidProfile(1236), nullptr);

  // Three kinds of result: the size of a fixed row, 0 for a known row of variable size, and -1 for
  // an unknown ID. For 1242 the result is the whole frame, 606208, not the unit size of 303104.
  EXPECT_EQ(GetCidFrameSize(1242), 606208);
  EXPECT_EQ(GetCidFrameSize(1273), 0);
  EXPECT_EQ(GetCidFrameSize(1300), -1);

  // Row 1260 has flags 3 while the others here have 1, so the answer depends on bit 0 alone and is
  // normalised to 1. An unknown ID yields -1, which counts as true in a bare condition, so callers
  // need to compare with 1.
  for (int32_t id : {1241, 1242, 1260, 1243, 1244}) EXPECT_EQ(IsCidInterlaced(id), 1) << id;
  for (int32_t id : {1235, 1273, 1237, 1256, 1270}) EXPECT_EQ(IsCidInterlaced(id), 0) << id;
  EXPECT_EQ(IsCidInterlaced(1236), -1);
}

TEST(CidTables, WeightMatrices) {
  const uint8_t* all[] = {
      kLumaWeights1235,   kLumaWeights1237,   kLumaWeights1238,   kLumaWeights1241,
      kLumaWeights1242,   kLumaWeights1243,   kLumaWeights1244,   kLumaWeights1250,
      kLumaWeights1251,   kLumaWeights1252,   kChromaWeights1235, kChromaWeights1237,
      kChromaWeights1238, kChromaWeights1241, kChromaWeights1242, kChromaWeights1243,
      kChromaWeights1244, kChromaWeights1250, kChromaWeights1251, kChromaWeights1252};
  for (const uint8_t* w : all) {
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 32);
    // Starts at 1 because entry 0 is 0 in every matrix and lies outside the range that holds for
    // the other 63.
    for (int k = 1; k < 64; ++k) {
      EXPECT_GE(w[k], 31);
      EXPECT_LE(w[k], 134);
    }
  }
  // Samples both ends of a 64-entry matrix. The row test compares addresses only, so these values
  // are what notices an edit inside one of the listed arrays.
  struct Telling {
    const uint8_t* w;
    std::vector<int> first8, last4;
  };
  const Telling telling[] = {
      {kLumaWeights1235, {0, 32, 32, 32, 33, 32, 32, 32}, {55, 56, 60, 60}},
      {kChromaWeights1235, {0, 32, 33, 34, 34, 33, 34, 35}, {73, 73, 73, 73}},
      {kLumaWeights1237, {0, 32, 33, 34, 34, 36, 37, 36}, {98, 98, 99, 99}},
      {kChromaWeights1237, {0, 32, 36, 39, 39, 38, 39, 41}, {98, 98, 99, 99}},
      {kLumaWeights1241, {0, 32, 33, 34, 34, 35, 36, 37}, {48, 49, 49, 49}},
      {kChromaWeights1241, {0, 32, 36, 38, 37, 37, 40, 41}, {48, 49, 49, 49}},
      {kLumaWeights1242, {0, 32, 33, 33, 34, 35, 36, 35}, {49, 47, 47, 47}},
      {kChromaWeights1242, {0, 32, 37, 42, 45, 45, 45, 44}, {60, 60, 60, 60}},
  };
  for (const Telling& t : telling) {
    EXPECT_EQ(std::vector<int>(t.w, t.w + 8), t.first8);
    EXPECT_EQ(std::vector<int>(t.w + 60, t.w + 64), t.last4);
  }
}

TEST(CidTables, DcTablesInFull) {
  // The position in each list is the table index, and the strings are not sorted by length: in the
  // 10-bit table index 0 has four bits and index 5 has three.
  const std::vector<std::string> ten = {"1010", "111110", "1011",    "1100",   "1101",
                                        "000",  "001",    "010",     "011",    "100",
                                        "1110", "11110",  "1111110", "1111111"};
  const std::vector<std::string> eight = {"000", "1100", "1101", "001",   "010",    "011",
                                          "100", "101",  "1110", "11110", "111110", "111111"};
  for (size_t i = 0; i < ten.size(); ++i)
    EXPECT_EQ(Bits(kDcCodes10Bit[i], kDcLengths10Bit[i]), ten[i]) << i;
  for (size_t i = 0; i < eight.size(); ++i)
    EXPECT_EQ(Bits(kDcCodes8Bit[i], kDcLengths8Bit[i]), eight[i]) << i;
}

// A sampled AC entry: symbol is the index into the code and length arrays, and level_code with
// flags is the pair stored for that index.
struct AcTelling {
  int symbol;
  const char* code;
  int level_code, flags;
};

TEST(CidTables, AcTablesInUse) {
  struct Case {
    int32_t id;
    std::vector<AcTelling> telling;
    // Counts the longest codes over the whole table, so a changed length can be caught even at an
    // index that telling does not sample.
    int codes_of_16_bits;
  };
  const Case cases[] = {
      {1235,
       {{0, "00", 3, 0},
        {1, "01", 3, 2},
        {2, "100", 5, 0},
        {3, "1010", 7, 0},
        {4, "1011", 0, 0},
        {5, "11000", 9, 0},
        {7, "11010", 5, 2},
        {79, "1111111011001", 3, 1},
        {256, "1111111111111111", 129, 3}},
       118},
      {1237,
       {{0, "00", 3, 0},
        {1, "01", 3, 2},
        {2, "100", 5, 0},
        {3, "101", 0, 0},
        {4, "1100", 7, 0},
        {6, "11011", 5, 2},
        {84, "111111110100110", 3, 1},
        {256, "1111111111111111", 129, 3}},
       166},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const CidProfile* p = FindCidProfile(c.id);
    for (const AcTelling& t : c.telling) {
      EXPECT_EQ(Bits(p->ac_codes[t.symbol], p->ac_lengths[t.symbol]), t.code) << t.symbol;
      // Pairs are interleaved, two bytes per symbol: symbol 7 of row 1235 reads bytes 14 and 15,
      // giving level code 5 and flags 2.
      EXPECT_EQ(p->ac_symbols[2 * t.symbol], t.level_code) << t.symbol;
      EXPECT_EQ(p->ac_symbols[2 * t.symbol + 1], t.flags) << t.symbol;
    }
    int sixteen = 0;
    for (int k = 0; k < 257; ++k) {
      EXPECT_GE(p->ac_lengths[k], 2);
      EXPECT_LE(p->ac_lengths[k], 16);
      sixteen += p->ac_lengths[k] == 16;
    }
    EXPECT_EQ(sixteen, c.codes_of_16_bits);
  }
}

TEST(CidTables, RunTablesInUse) {
  // The index is the run symbol and the value is the run itself, so the order matters and is not
  // always ascending: in 1235 index 16 means run 18, and in 1237 index 21 means run 53.
  const std::vector<int> begin_1235 = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 18, 20, 17, 19, 21};
  const std::vector<int> begin_1237 = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                       16, 17, 18, 19, 20, 21, 53, 57, 58, 59, 60, 61, 62, 22};
  EXPECT_EQ(std::vector<int>(kRunValues1235, kRunValues1235 + begin_1235.size()), begin_1235);
  EXPECT_EQ(std::vector<int>(kRunValues1237, kRunValues1237 + begin_1237.size()), begin_1237);
  for (const int32_t id : {1235, 1237}) {
    const CidProfile* p = FindCidProfile(id);
    EXPECT_EQ(Bits(p->run_codes[0], p->run_lengths[0]), "0");
    EXPECT_EQ(p->run_values[0], 1);
    // The upper bound of 10 is one bit more than the 9 root bits used for run tables below, so a
    // 10-bit run code needs a second lookup step.
    for (int k = 0; k < 62; ++k) {
      EXPECT_GE(p->run_lengths[k], 1);
      EXPECT_LE(p->run_lengths[k], 10);
    }
  }
}

// Every AC table: end of block once, at eob_symbol, and each of the 256
// (level code, flags) pairs exactly once. Every run_values table: each run
// 1 to 62 exactly once.
TEST(CidTables, SymbolsOccurExactlyOnce) {
  // Goes by profile rather than by table. Shared tables are checked repeatedly, but each time
  // against that row's own eob_symbol.
  for (const CidProfile& p : cid_profiles) {
    SCOPED_TRACE(p.compression_id);
    std::set<std::pair<int, int>> pairs;
    for (int k = 0; k < 257; ++k) {
      const int level_code = p.ac_symbols[2 * k];
      const int flags = p.ac_symbols[2 * k + 1];
      // Level code 0 is reserved for end of block. It is kept out of pairs, which leaves 256 of
      // the 257 symbols to be distinct.
      if (level_code == 0) {
        EXPECT_EQ(k, p.eob_symbol);
        EXPECT_EQ(flags, 0);
        continue;
      }
      // Odd values from 3 to 129 make 64 level codes, and 4 flag values make 64 * 4 = 256 possible
      // pairs. Within these bounds, 256 distinct pairs must be all of them.
      EXPECT_EQ(level_code % 2, 1);
      EXPECT_GE(level_code, 3);
      EXPECT_LE(level_code, 129);
      EXPECT_LE(flags, 3);
      EXPECT_TRUE(pairs.emplace(level_code, flags).second) << "symbol " << k;
    }
    EXPECT_EQ(pairs.size(), 256u);
    // Checks the position directly, as the comparison in the loop runs only when a zero level code
    // is met.
    EXPECT_EQ(p.ac_symbols[2 * p.eob_symbol], 0);
    // With 62 entries, 62 distinct values, a minimum of 1 and a maximum of 62, the table has to be
    // a permutation of 1 to 62.
    std::set<int> runs(p.run_values, p.run_values + 62);
    EXPECT_EQ(runs.size(), 62u);
    EXPECT_EQ(*runs.begin(), 1);
    EXPECT_EQ(*runs.rbegin(), 62);
  }
}

// A code table as the decoder builds it, and as a plain list.
struct CodeTable {
  const char* name;
  int count;
  const uint8_t* lengths;
  const void* codes;
  // Bytes per code: 1 for the DC tables, 2 for the run and AC tables. It selects the cast in
  // Code() and is also passed to MakeVlcTable, so a wrong value misreads the array in both places.
  int code_size;
  // Number of bits that index the first lookup level. DC codes have at most 7 bits and so resolve
  // in one step; run and AC codes may be longer than their 9.
  int root_bits;
  uint32_t Code(int i) const {
    return code_size == 1 ? static_cast<const uint8_t*>(codes)[i]
                          : static_cast<const uint16_t*>(codes)[i];
  }
};

// Complete prefix codes: the lengths fill the code space exactly, no code
// exceeds its length, and the built lookup table gives every code back its
// own index with its length, with no entry left without a code.
TEST(CidTables, EveryCodeTableIsACompletePrefixCode) {
  std::vector<CodeTable> tables = {
      {"dc 10-bit", 14, kDcLengths10Bit, kDcCodes10Bit, 1, 7},
      {"dc 8-bit", 12, kDcLengths8Bit, kDcCodes8Bit, 1, 7},
      {"run 1235", 62, kRunLengths1235, kRunCodes1235, 2, 9},
      {"run 1237", 62, kRunLengths1237, kRunCodes1237, 2, 9},
      {"run 1250", 62, kRunLengths1250, kRunCodes1250, 2, 9},
      {"ac 1235", 257, kAcLengths1235, kAcCodes1235, 2, 9},
      {"ac 1237", 257, kAcLengths1237, kAcCodes1237, 2, 9},
      {"ac 1238", 257, kAcLengths1238, kAcCodes1238, 2, 9},
      {"ac 1250", 257, kAcLengths1250, kAcCodes1250, 2, 9},
      {"ac 1251", 257, kAcLengths1251, kAcCodes1251, 2, 9},
      {"ac 1252", 257, kAcLengths1252, kAcCodes1252, 2, 9},
  };
  for (const CodeTable& t : tables) {
    SCOPED_TRACE(t.name);
    // A code of n bits covers 2^(32-n) units. The 8-bit DC table has six codes of 3 bits, three of
    // 4, one of 5 and two of 6: 6/8 + 3/16 + 1/32 + 2/64 = 1. The sum needs 64 bits because the
    // full space, 2^32, does not fit in 32.
    uint64_t space = 0;  // in units of 2^-32
    for (int i = 0; i < t.count; ++i) {
      // Stops the test on a bad length, since the shifts below are defined only for lengths in
      // range: a length of 0 would shift a 32-bit code by 32.
      ASSERT_GE(t.lengths[i], 1);
      ASSERT_LE(t.lengths[i], 16);
      EXPECT_LT(t.Code(i), 1u << t.lengths[i]) << i;
      space += uint64_t{1} << (32 - t.lengths[i]);
    }
    EXPECT_EQ(space, uint64_t{1} << 32);

    OwnedVlc vlc;
    // No symbol array is passed, so each entry carries the index of its code, which the comparison
    // with i below relies on.
    ASSERT_EQ(MakeVlcTable(vlc.get(), t.root_bits, t.count, t.lengths, 1, 1, t.codes, t.code_size,
                           t.code_size, nullptr, 0, 0, 0),
              0);
    // An entry of length 0 is a bit pattern that no code covers; a complete code leaves none, in
    // the root table or in the subtables.
    for (int i = 0; i < vlc.vlc.used; ++i) EXPECT_NE(vlc.vlc.entries[i].length, 0) << i;
    for (int i = 0; i < t.count; ++i) {
      // The code followed by ones, read the way the row decoder reads it.
      const int n = t.lengths[i];
      // Puts the code at the top of a 32-bit window and fills the rest with ones. For "1100" the
      // window is 0xCFFFFFFF, and with 7 root bits the index is 1100111, or 103: the entry must be
      // found whatever bits follow the code.
      const uint32_t window = (t.Code(i) << (32 - n)) | ((n == 32) ? 0 : (~0u >> n));
      VlcEntry e = vlc.vlc.entries[window >> (32 - t.root_bits)];
      int consumed = 0;
      // A negative length marks a link: symbol is then the offset of a subtable and -length its
      // index width. The root bits are shifted out first; a subtable 7 bits wide has length -7, so
      // the next 7 bits are taken by a shift of 25.
      if (e.length < 0) {
        consumed = t.root_bits;
        const uint32_t rest = window << t.root_bits;
        e = vlc.vlc.entries[e.symbol + (rest >> (32 + e.length))];
      }
      // After at most one link the entry must be a real code. A second link or an empty entry
      // fails here.
      ASSERT_GT(e.length, 0) << i;
      EXPECT_EQ(e.symbol, i);
      // A subtable entry counts only the bits after the root, so both parts are added: a 16-bit
      // code with 9 root bits is 9 + 7.
      EXPECT_EQ(consumed + e.length, n) << i;
    }
  }
}

// One input combination and the ID it should yield, where 0 means that no ID fits.
struct ChoiceCase {
  bool interlaced;
  int32_t width;
  bool ten_bit;
  int32_t expected;
};

TEST(ChooseCompressionId, RuleTable) {
  // Interlaced input gets an ID only at width 1920. Progressive input at 1920 or 3840 gets 1235 or
  // 1237 by bit depth; at the other widths tried, 8-bit falls back to the variable-size row 1273
  // and 10-bit gets 0. Width 1921 shows that the match is exact, not a range.
  const ChoiceCase cases[] = {
      {true, 1920, true, 1241},   {true, 1920, false, 1242},  {true, 1280, false, 0},
      {true, 1280, true, 0},      {true, 3840, false, 0},     {true, 0, false, 0},
      {false, 1920, true, 1235},  {false, 1920, false, 1237}, {false, 3840, true, 1235},
      {false, 3840, false, 1237}, {false, 1280, false, 1273}, {false, 1280, true, 0},
      {false, 1921, false, 1273}, {false, 0, false, 1273},    {false, -1920, true, 0},
      {false, 7680, true, 0},
  };
  for (const ChoiceCase& c : cases)
    EXPECT_EQ(ChooseCompressionId(c.interlaced, c.width, c.ten_bit), c.expected)
        << c.interlaced << " " << c.width << " " << c.ten_bit;
  // Every ID the rule yields has a row.
  for (const ChoiceCase& c : cases) {
    if (c.expected != 0) {
      EXPECT_NE(FindCidProfile(c.expected), nullptr);
    }
  }
  // Requires the function to stay usable in constant expressions; losing that breaks the build
  // instead of failing a test at run time.
  static_assert(ChooseCompressionId(false, 3840, false) == 1237);
}

}  // namespace
