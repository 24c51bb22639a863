// VLC table builder: the decoder's tables for the code sets in use, the
// failure cases, both modes and both bit orders, and random complete code
// sets read back through a plain table reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "bit_depth.h"
#include "cid_profiles.h"
#include "cid_table_sizes.h"
#include "vlc.h"

namespace {

// Reads one code from `bits` (the stream's next bits; MSB-first: first bit is
// bit 63; LSB-first: first bit is bit 0). Returns the symbol, or -1 when no
// code starts there; `consumed` gets the code's length.
int Lookup(const Vlc& vlc, uint64_t bits, bool lsb_first, int* consumed) {
  int table_bits = vlc.root_bits;
  int base = 0;
  int pos = 0;
  for (int depth = 0; depth < 4; ++depth) {
    const uint64_t mask = (uint64_t{1} << table_bits) - 1;
    const uint64_t index = lsb_first         ? (bits >> pos) & mask
                           : table_bits == 0 ? 0
                                             : (bits << pos) >> (64 - table_bits);
    const VlcEntry e = vlc.entries[base + index];
    if (e.length > 0) {
      *consumed = pos + e.length;
      return e.symbol;
    }
    if (e.length == 0) return -1;
    pos += table_bits;
    table_bits = -e.length;
    base = e.symbol;
  }
  return -1;
}

// The n-bit reversal of v: an MSB-first code as an LSB-first one.
uint32_t Reverse(uint32_t v, int n) {
  uint32_t r = 0;
  for (int b = 0; b < n; ++b)
    if (v & (1u << b)) r |= 1u << (n - 1 - b);
  return r;
}

// An MSB-first code of `length` bits at the start of a stream, followed by
// `tail`.
uint64_t StreamOf(uint32_t value, int length, bool lsb_first, uint64_t tail) {
  if (lsb_first) return Reverse(value, length) | (tail << length);
  return (uint64_t{value} << (64 - length)) | (tail >> length);
}

// Seed of the random tests: fixed, so that runs repeat; --gtest_random_seed=N
// picks another.
unsigned TestSeed() {
  const int flag = GTEST_FLAG_GET(random_seed);
  return flag != 0 ? static_cast<unsigned>(flag) : 20240611u;
}

struct Table {
  std::vector<uint8_t> lengths;
  std::vector<uint32_t> codes;
};

int Build(OwnedVlc& vlc, int root_bits, const Table& t, int32_t flags = 0) {
  ReleaseVlcTable(vlc.get());
  return MakeVlcTable(vlc.get(), root_bits, static_cast<int32_t>(t.lengths.size()),
                      t.lengths.data(), 1, 1, t.codes.data(), 4, 4, nullptr, 0, 0, flags);
}

// Root entries that lead to a second-level table, with that table's start.
std::vector<std::pair<int, int>> SecondLevelTables(const Vlc& vlc) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < (1 << vlc.root_bits); ++i)
    if (vlc.entries[i].length < 0) out.emplace_back(i, vlc.entries[i].symbol);
  return out;
}

bool Is(const VlcEntry& e, int symbol, int length) {
  return e.symbol == symbol && e.length == length;
}

// The decoder's three tables for one compression ID, built as its Init does.
struct DecoderTables {
  explicit DecoderTables(int32_t id) : row(FindCidProfile(id)) {
    ac_rc = MakeVlcTable(ac.get(), 9, kAcCodeCount, row->ac_lengths, 1, 1, row->ac_codes, 2, 2,
                         nullptr, 0, 0, 0);
    dc_rc = MakeVlcTable(dc.get(), 7, DcCategoryCount(row->sample_bits == 10), row->dc_lengths, 1,
                         1, row->dc_codes, 1, 1, nullptr, 0, 0, 0);
    run_rc = MakeVlcTable(run.get(), 9, kRunCodeCount, row->run_lengths, 1, 1, row->run_codes, 2, 2,
                          nullptr, 0, 0, 0);
  }
  const CidProfile* row;
  OwnedVlc ac, dc, run;
  int ac_rc, dc_rc, run_rc;
};

struct ShapeCase {
  int32_t id;
  int ac_used, ac_tables, run_used, run_tables;
};

class DecoderTableShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(DecoderTableShape, MatchesTheFiguresOfTheCodeSet) {
  const ShapeCase c = GetParam();
  DecoderTables t(c.id);
  ASSERT_EQ(t.ac_rc, 0);
  ASSERT_EQ(t.dc_rc, 0);
  ASSERT_EQ(t.run_rc, 0);

  EXPECT_EQ(t.ac.vlc.root_bits, 9);
  EXPECT_EQ(t.ac.vlc.used, c.ac_used);
  EXPECT_EQ(t.ac.vlc.capacity, 1024);
  const auto ac_tables = SecondLevelTables(t.ac.vlc);
  EXPECT_EQ(static_cast<int>(ac_tables.size()), c.ac_tables);
  int next = 512;  // handed out one after the other, in root order
  for (const auto& [root, start] : ac_tables) {
    const int bits = -t.ac.vlc.entries[root].length;
    EXPECT_GE(bits, 1);
    EXPECT_LE(bits, 7);
    EXPECT_EQ(start, next) << "root entry " << root;
    next = start + (1 << bits);
  }
  EXPECT_EQ(next, c.ac_used);

  EXPECT_EQ(t.run.vlc.used, c.run_used);
  EXPECT_EQ(t.run.vlc.capacity, 1024);
  const auto run_tables = SecondLevelTables(t.run.vlc);
  EXPECT_EQ(static_cast<int>(run_tables.size()), c.run_tables);
  for (const auto& [root, start] : run_tables) EXPECT_EQ(t.run.vlc.entries[root].length, -1);

  EXPECT_EQ(t.dc.vlc.root_bits, 7);
  EXPECT_EQ(t.dc.vlc.used, 128);
  EXPECT_TRUE(SecondLevelTables(t.dc.vlc).empty());

  // Complete code sets: no entry anywhere is without a code.
  for (const OwnedVlc* v : {&t.ac, &t.dc, &t.run})
    for (int i = 0; i < v->vlc.used; ++i) EXPECT_NE(v->vlc.entries[i].length, 0) << i;
}

INSTANTIATE_TEST_SUITE_P(CodeSetsInUse, DecoderTableShape,
                         testing::Values(ShapeCase{1235, 786, 13, 556, 22},
                                         ShapeCase{1237, 822, 9, 546, 17},
                                         ShapeCase{1241, 786, 13, 556, 22},
                                         ShapeCase{1242, 822, 9, 546, 17},
                                         ShapeCase{1273, 822, 9, 546, 17}));

TEST(DecoderTables, ListedEntries) {
  DecoderTables t1237(1237);
  const VlcEntry* ac = t1237.ac.vlc.entries;
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(Is(ac[i], 0, 2)) << i;
  for (int i = 128; i < 256; ++i) ASSERT_TRUE(Is(ac[i], 1, 2)) << i;
  for (int i = 320; i < 384; ++i) ASSERT_TRUE(Is(ac[i], 3, 3)) << i;  // end of block, 101
  EXPECT_TRUE(Is(ac[511], 694, -7));
  const std::vector<std::pair<int, int>> expected_1237 = {{503, 512}, {504, 514}, {505, 516},
                                                          {506, 518}, {507, 522}, {508, 526},
                                                          {509, 534}, {510, 566}, {511, 694}};
  EXPECT_EQ(SecondLevelTables(t1237.ac.vlc), expected_1237);

  DecoderTables t1235(1235);
  const auto tables_1235 = SecondLevelTables(t1235.ac.vlc);
  ASSERT_EQ(tables_1235.size(), 13u);
  EXPECT_EQ(tables_1235.front(), std::make_pair(499, 512));
  EXPECT_EQ(tables_1235.back(), std::make_pair(511, 658));
  EXPECT_EQ(t1235.ac.vlc.entries[511].length, -7);
  EXPECT_TRUE(Is(t1235.ac.vlc.entries[352], 4, 4));  // end of block, 1011

  const VlcEntry* run = t1235.run.vlc.entries;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(Is(run[i], 0, 1)) << i;
  EXPECT_TRUE(Is(run[511], 554, -1));
  EXPECT_TRUE(Is(run[554], 60, 1));
  EXPECT_TRUE(Is(run[555], 61, 1));

  const VlcEntry* dc = t1235.dc.vlc.entries;
  EXPECT_TRUE(Is(dc[0], 5, 3));
  EXPECT_TRUE(Is(dc[80], 0, 4));
  EXPECT_TRUE(Is(dc[127], 13, 7));
}

TEST(MakeVlcTable, CountZeroGivesAnEmptyRootTable) {
  OwnedVlc vlc;
  ASSERT_EQ(MakeVlcTable(vlc.get(), 5, 0, nullptr, 1, 1, nullptr, 1, 1, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(vlc.vlc.used, 32);
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(Is(vlc.vlc.entries[i], -1, 0)) << i;
}

TEST(MakeVlcTable, RejectsBadCodesAndConflicts) {
  struct Case {
    const char* what;
    int root_bits;
    Table table;
  };
  const Case cases[] = {
      {"length 28 > 3 x 9", 9, {{28}, {1}}},
      {"length 33", 12, {{33}, {1}}},
      {"value 4 in 2 bits", 9, {{2}, {4}}},
      {"long value beyond its length", 4, {{6}, {64}}},
      {"0 and 01 claim one entry", 2, {{1, 2}, {0, 1}}},
      {"short code inside a long code's entry", 2, {{3, 2}, {0, 0}}},
      // 0000 is a prefix of 000000; both are long and compare equal.
      {"long code inside a longer code's table", 2, {{4, 6}, {0, 0}}},
      {"the same, the other way round", 2, {{6, 4}, {0, 0}}},
      {"root bits 31", 31, {{1, 1}, {0, 1}}},
      {"negative root bits", -1, {{}, {}}},
      // Root 15: the two 16-bit codes need a second-level table at entry
      // 32768, which a 16-bit symbol cannot point at.
      {"second-level table beyond 16 bits",
       15,
       {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16},
        {0, 2, 6, 14, 30, 62, 126, 254, 510, 1022, 2046, 4094, 8190, 16382, 32766, 65534, 65535}}},
  };
  for (const Case& c : cases) {
    OwnedVlc vlc;
    EXPECT_EQ(Build(vlc, c.root_bits, c.table), -1) << c.what;
    EXPECT_EQ(vlc.vlc.entries, nullptr) << c.what;
  }
  // The same 16-bit set builds with a 14-bit root.
  OwnedVlc vlc;
  EXPECT_EQ(Build(vlc, 14, std::rbegin(cases)->table), 0);
}

TEST(MakeVlcTable, RejectsUnusableArguments) {
  const uint8_t lengths[2] = {1, 1};
  const uint8_t codes[2] = {0, 1};
  OwnedVlc vlc;
  EXPECT_EQ(MakeVlcTable(nullptr, 2, 2, lengths, 1, 1, codes, 1, 1, nullptr, 0, 0, 0), -1);
  EXPECT_EQ(MakeVlcTable(vlc.get(), 2, -1, lengths, 1, 1, codes, 1, 1, nullptr, 0, 0, 0), -1);
  EXPECT_EQ(MakeVlcTable(vlc.get(), 2, 2, nullptr, 1, 1, codes, 1, 1, nullptr, 0, 0, 0), -1);
  EXPECT_EQ(MakeVlcTable(vlc.get(), 2, 2, lengths, 1, 3, codes, 1, 1, nullptr, 0, 0, 0), -1);
  EXPECT_EQ(MakeVlcTable(vlc.get(), 2, 2, lengths, 1, 1, codes, 1, 8, nullptr, 0, 0, 0), -1);
  EXPECT_EQ(MakeVlcTable(vlc.get(), 2, 2, lengths, 1, 1, codes, 1, 1, codes, 1, 0, 0), -1);
  EXPECT_EQ(vlc.vlc.entries, nullptr);
  EXPECT_EQ(MakeVlcTable(vlc.get(), 2, 2, lengths, 1, 1, codes, 1, 1, nullptr, 0, 0, 0), 0);
}

TEST(MakeVlcTable, SymbolsArrayAndWideStridedElements) {
  // Records of 12 bytes: 4-byte length (low byte used), 4-byte code, 4-byte
  // symbol (low 16 bits used); the same code twice with the same symbol is
  // no conflict.
  struct Record {
    uint32_t length, code, symbol;
  };
  const Record records[] = {
      {0x101, 0, 0x7000A}, {0x302, 2, 0x1234}, {0x302, 3, 300}, {0x201, 0, 0x5000A}};
  OwnedVlc vlc;
  ASSERT_EQ(MakeVlcTable(vlc.get(), 2, 4, &records[0].length, sizeof(Record), 4, &records[0].code,
                         sizeof(Record), 4, &records[0].symbol, sizeof(Record), 4, 0),
            0);
  const VlcEntry* e = vlc.vlc.entries;
  EXPECT_TRUE(Is(e[0], 10, 1));
  EXPECT_TRUE(Is(e[1], 10, 1));
  EXPECT_TRUE(Is(e[2], 0x1234, 2));
  EXPECT_TRUE(Is(e[3], 300, 2));

  // One-byte symbols are read as one byte, whatever follows them.
  const uint8_t lengths[2] = {1, 1};
  const uint16_t codes[2] = {1, 0};
  const uint8_t symbols[4] = {7, 0xFF, 9, 0xFF};
  ReleaseVlcTable(vlc.get());
  ASSERT_EQ(MakeVlcTable(vlc.get(), 1, 2, lengths, 1, 1, codes, 2, 2, symbols, 2, 1, 0), 0);
  EXPECT_TRUE(Is(vlc.vlc.entries[0], 9, 1));
  EXPECT_TRUE(Is(vlc.vlc.entries[1], 7, 1));
}

TEST(MakeVlcTable, LsbFirstFillsEveryOtherEntry) {
  OwnedVlc vlc;
  ASSERT_EQ(Build(vlc, 2, {{1}, {1}}, LsbFirst), 0);
  EXPECT_TRUE(Is(vlc.vlc.entries[0], -1, 0));
  EXPECT_TRUE(Is(vlc.vlc.entries[1], 0, 1));
  EXPECT_TRUE(Is(vlc.vlc.entries[2], -1, 0));
  EXPECT_TRUE(Is(vlc.vlc.entries[3], 0, 1));
}

TEST(MakeVlcTable, FixedTable) {
  // 0, 10, 110, 111 with 2 root bits: 4 root entries and one 1-bit table.
  const Table table{{1, 2, 3, 3}, {0, 2, 6, 7}};
  const auto fixed_build = [&](std::vector<VlcEntry>& storage, int32_t capacity) {
    Vlc vlc;
    vlc.entries = storage.data();
    vlc.capacity = capacity;
    vlc.used = 99;
    const int rc = MakeVlcTable(&vlc, 2, 4, table.lengths.data(), 1, 1, table.codes.data(), 4, 4,
                                nullptr, 0, 0, FixedTable);
    EXPECT_EQ(vlc.entries, storage.data());
    EXPECT_EQ(vlc.capacity, capacity);
    return std::make_pair(rc, vlc.used);
  };

  std::vector<VlcEntry> exact(6, VlcEntry{0x5555, 0x5555});  // contents of an earlier use
  EXPECT_EQ(fixed_build(exact, 6), std::make_pair(0, 6));
  EXPECT_TRUE(Is(exact[0], 0, 1));
  EXPECT_TRUE(Is(exact[2], 1, 2));
  EXPECT_TRUE(Is(exact[3], 4, -1));
  EXPECT_TRUE(Is(exact[4], 2, 1));
  EXPECT_TRUE(Is(exact[5], 3, 1));
  // Building again into the same entries gives the same table.
  const std::vector<VlcEntry> first(exact);
  EXPECT_EQ(fixed_build(exact, 6), std::make_pair(0, 6));
  EXPECT_EQ(0, std::memcmp(first.data(), exact.data(), 6 * sizeof(VlcEntry)));

  // Not exactly full: fails and leaves the caller's used alone.
  std::vector<VlcEntry> larger(8);
  EXPECT_EQ(fixed_build(larger, 8), std::make_pair(-1, 99));
  // Too small: fails instead of writing past the preset entries (the
  // guard entries behind the capacity stay untouched).
  std::vector<VlcEntry> small(6, VlcEntry{0x5555, 0x5555});
  EXPECT_EQ(fixed_build(small, 5), std::make_pair(-1, 99));
  EXPECT_TRUE(Is(small[5], 0x5555, 0x5555));
}

TEST(MakeVlcTable, FixedTableTakesAtMost1500Codes) {
  // Codes of length 0 are left out of the table but count as codes.
  std::vector<uint8_t> lengths(1501, 0);
  std::vector<uint8_t> codes(1501, 0);
  lengths[0] = lengths[1] = 1;
  codes[1] = 1;
  std::vector<VlcEntry> storage(2);
  Vlc vlc;
  vlc.entries = storage.data();
  vlc.capacity = 2;
  EXPECT_EQ(MakeVlcTable(&vlc, 1, 1500, lengths.data(), 1, 1, codes.data(), 1, 1, nullptr, 0, 0,
                         FixedTable),
            0);
  EXPECT_TRUE(Is(storage[1], 1, 1));
  EXPECT_EQ(MakeVlcTable(&vlc, 1, 1501, lengths.data(), 1, 1, codes.data(), 1, 1, nullptr, 0, 0,
                         FixedTable),
            -1);
  // The growing mode has no such limit.
  OwnedVlc grown;
  EXPECT_EQ(MakeVlcTable(grown.get(), 1, 1501, lengths.data(), 1, 1, codes.data(), 1, 1, nullptr, 0,
                         0, 0),
            0);
}

// A random complete prefix code: `count` lengths of at most `max_length`
// bits, canonical codes, in shuffled order.
Table RandomCompleteCode(std::mt19937& rng, int count, int max_length) {
  std::vector<int> leaves = {0};
  while (static_cast<int>(leaves.size()) < count) {
    std::vector<size_t> splittable;
    for (size_t i = 0; i < leaves.size(); ++i)
      if (leaves[i] < max_length) splittable.push_back(i);
    if (splittable.empty()) break;
    const size_t i = splittable[rng() % splittable.size()];
    leaves[i] += 1;
    leaves.push_back(leaves[i]);
  }
  std::sort(leaves.begin(), leaves.end());
  Table t;
  uint64_t code = 0;
  int prev = leaves.front();
  for (int len : leaves) {
    code <<= (len - prev);
    prev = len;
    t.lengths.push_back(static_cast<uint8_t>(len));
    t.codes.push_back(static_cast<uint32_t>(code));
    ++code;
  }
  std::vector<size_t> order(t.lengths.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  Table shuffled;
  for (size_t i : order) {
    shuffled.lengths.push_back(t.lengths[i]);
    shuffled.codes.push_back(t.codes[i]);
  }
  return shuffled;
}

TEST(MakeVlcTable, RandomCompleteCodesReadBack) {
  const unsigned seed = TestSeed();
  std::mt19937 rng(seed);
  for (int iter = 0; iter < 300; ++iter) {
    const int root_bits = 1 + static_cast<int>(rng() % 10);
    const int max_length = std::min(32, std::min(3 * root_bits, 1 + static_cast<int>(rng() % 24)));
    const Table t = RandomCompleteCode(rng, 2 + static_cast<int>(rng() % 200), max_length);
    Table reversed = t;  // LSB-first codes are given with their first bit in bit 0
    for (size_t i = 0; i < t.codes.size(); ++i)
      reversed.codes[i] = Reverse(t.codes[i], t.lengths[i]);
    for (const bool lsb : {false, true}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter << " root "
                                      << root_bits << (lsb ? " lsb" : " msb"));
      OwnedVlc vlc;
      ASSERT_EQ(Build(vlc, root_bits, lsb ? reversed : t, lsb ? LsbFirst : 0), 0);
      ASSERT_LE(vlc.vlc.used, vlc.vlc.capacity);
      for (int i = 0; i < vlc.vlc.used; ++i) ASSERT_NE(vlc.vlc.entries[i].length, 0) << i;
      for (size_t i = 0; i < t.lengths.size(); ++i) {
        int consumed = 0;
        const uint64_t tail = (uint64_t{rng()} << 32) | rng();
        ASSERT_EQ(Lookup(vlc.vlc, StreamOf(t.codes[i], t.lengths[i], lsb, tail), lsb, &consumed),
                  static_cast<int>(i));
        ASSERT_EQ(consumed, t.lengths[i]);
      }
    }
  }
}

TEST(MakeVlcTable, DamagedCodeListsNeverWriteOutside) {
  // Complete codes with a few lengths or values damaged, or plain garbage,
  // with arbitrary root bits, modes and preset sizes: whatever the result,
  // the sanitizers see no access outside the buffers, and a success is a
  // table whose links all stay within it.
  const unsigned seed = TestSeed();
  std::mt19937 rng(seed);
  for (int iter = 0; iter < 3000; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    const int root_bits = static_cast<int>(rng() % 12) - 1;
    Table t;
    if (iter % 4 == 0) {
      const int count = static_cast<int>(rng() % 40);
      for (int i = 0; i < count; ++i) {
        t.lengths.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? rng() : rng() % 12));
        t.codes.push_back(rng() % 2 ? rng() : rng() % 16);
      }
    } else {
      t = RandomCompleteCode(rng, 2 + static_cast<int>(rng() % 100),
                             1 + static_cast<int>(rng() % 20));
      for (int m = static_cast<int>(rng() % 4); m > 0; --m) {
        const size_t i = rng() % t.codes.size();
        switch (rng() % 3) {
          case 0: t.codes[i] ^= 1u << (rng() % 32); break;
          case 1: t.lengths[i] = static_cast<uint8_t>(t.lengths[i] + rng() % 5 - 2); break;
          default: t.codes[i] = t.codes[rng() % t.codes.size()]; break;
        }
      }
    }
    const int32_t flags = static_cast<int32_t>(rng() % 8);
    const auto build = [&](Vlc* vlc, int32_t build_flags) {
      return MakeVlcTable(vlc, root_bits, static_cast<int32_t>(t.lengths.size()), t.lengths.data(),
                          1, 1, t.codes.data(), 4, 4, nullptr, 0, 0, build_flags);
    };
    OwnedVlc grown;
    int rc = build(grown.get(), flags & ~FixedTable);
    Vlc* vlc = grown.get();
    Vlc fixed;
    std::vector<VlcEntry> storage;
    constexpr int kGuard = 8;
    if (flags & FixedTable) {
      // Mostly the size the growing build needed, give or take one.
      int32_t capacity = static_cast<int32_t>(rng() % 64);
      if (rc == 0 && rng() % 4 != 0)
        capacity = std::max(0, grown.vlc.used + static_cast<int32_t>(rng() % 3) - 1);
      storage.assign(static_cast<size_t>(capacity) + kGuard, VlcEntry{0x7777, 0x7777});
      fixed.entries = storage.data();
      fixed.capacity = capacity;
      const int grown_rc = rc;
      rc = build(&fixed, flags);
      for (int g = 0; g < kGuard; ++g) ASSERT_TRUE(Is(storage[capacity + g], 0x7777, 0x7777));
      if (rc == 0) {
        ASSERT_EQ(grown_rc, 0);
        ASSERT_EQ(fixed.used, grown.vlc.used);
        ASSERT_EQ(0, std::memcmp(fixed.entries, grown.vlc.entries, fixed.used * sizeof(VlcEntry)));
      }
      vlc = &fixed;
    }
    if (rc != 0) continue;
    ASSERT_LE(vlc->used, vlc->capacity);
    for (int i = 0; i < vlc->used; ++i) {
      const VlcEntry e = vlc->entries[i];
      if (e.length < 0) {
        ASSERT_GE(e.symbol, 1 << root_bits);
        ASSERT_LE(e.symbol + (1 << -e.length), vlc->used);
      }
    }
  }
}

TEST(FillVlcLevel, HostileSourceCodesFailInsideTheTable) {
  // Codes that MakeVlcTable would have rejected, handed over directly.
  struct Case {
    const char* what;
    int table_bits;
    VlcSourceCode code;
    int32_t flags;
  };
  const Case cases[] = {
      {"bits set past the length", 3, {1, 0, 0xFFFFFFFF}, 0},
      {"lsb bits past the length", 3, {1, 0, 0xFFFFFFFF}, LsbFirst},
      {"zero-bit table with a long code", 0, {4, 0, 0}, 0},
      {"table bits 31", 31, {1, 0, 0}, 0},
      {"negative table bits", -3, {1, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    OwnedVlc vlc;
    vlc.vlc.root_bits = std::max(c.table_bits, 0);
    VlcSourceCode code = c.code;
    EXPECT_EQ(FillVlcLevel(vlc.get(), c.table_bits, 1, &code, c.flags), -1) << c.what;
  }
  // A code far longer than 32 bits just walks down one level per table.
  OwnedVlc vlc;
  vlc.vlc.root_bits = 8;
  VlcSourceCode code{200, 5, 0};
  EXPECT_GE(FillVlcLevel(vlc.get(), 8, 1, &code, 0), 0);
}

TEST(ReserveVlcEntries, GrowsByRootTablesAndZeroFills) {
  OwnedVlc vlc;
  vlc.vlc.root_bits = 4;
  EXPECT_EQ(ReserveVlcEntries(vlc.get(), 16, 0), 0);
  EXPECT_EQ(vlc.vlc.capacity, 16);
  EXPECT_EQ(ReserveVlcEntries(vlc.get(), 2, 0), 16);
  EXPECT_EQ(vlc.vlc.used, 18);
  EXPECT_EQ(vlc.vlc.capacity, 32);
  // More than one root table at once grows far enough.
  EXPECT_EQ(ReserveVlcEntries(vlc.get(), 40, 0), 18);
  EXPECT_EQ(vlc.vlc.used, 58);
  EXPECT_EQ(vlc.vlc.capacity, 64);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(Is(vlc.vlc.entries[i], 0, 0));
  EXPECT_EQ(ReserveVlcEntries(vlc.get(), -1, 0), -1);
  EXPECT_EQ(ReserveVlcEntries(vlc.get(), 7, 1), -1);  // preset and too small
  EXPECT_EQ(vlc.vlc.used, 58);
  EXPECT_EQ(ReserveVlcEntries(vlc.get(), 6, 1), 58);
}

TEST(VlcHelpers, BitReverseAndCompare) {
  EXPECT_EQ(BitReverse32(0), 0u);
  EXPECT_EQ(BitReverse32(1), 0x80000000u);
  EXPECT_EQ(BitReverse32(0x80000000u), 1u);
  EXPECT_EQ(BitReverse32(0x12345678u), 0x1E6A2C48u);
  EXPECT_EQ(BitReverse32(0xFFFF0000u), 0x0000FFFFu);
  for (uint32_t v : {0x0u, 0x1u, 0xDEADBEEFu, 0xFFFFFFFFu})
    EXPECT_EQ(BitReverse32(BitReverse32(v)), v);

  const auto cmp = [](uint32_t a, uint32_t b) {
    const VlcSourceCode x{1, 0, a}, y{1, 0, b};
    return CompareVlcSourceCodes(&x, &y);
  };
  EXPECT_GT(cmp(0xFFFFFFFFu, 0), 0);  // no overflow at the extremes
  EXPECT_LT(cmp(0, 0xFFFFFFFFu), 0);
  EXPECT_EQ(cmp(0x80000000u, 0x80000001u), 0);  // only the last bit differs
  EXPECT_EQ(cmp(0x10, 0x30), -16);
}

TEST(VlcHelpers, MemoryWrappers) {
  auto* p = static_cast<unsigned char*>(MemAllocZeroed(64));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::all_of(p, p + 64, [](unsigned char c) { return c == 0; }));
  p = static_cast<unsigned char*>(MemRealloc(p, 0));  // keeps a 1-byte block
  ASSERT_NE(p, nullptr);
  MemFreeAndNull(&p);
  EXPECT_EQ(p, nullptr);

  void* zero = MemAllocZeroed(0);
  EXPECT_NE(zero, nullptr);
  MemFree(zero);
  EXPECT_EQ(MemAllocZeroedArray(SIZE_MAX / 2, 4), nullptr);

  auto* a = static_cast<uint32_t*>(MemAllocZeroedArray(4, sizeof(uint32_t)));
  ASSERT_NE(a, nullptr);
  a[3] = 7;
  a = static_cast<uint32_t*>(MemReallocArray(a, 1024, sizeof(uint32_t)));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[3], 7u);
  // An overflowing size releases the old block (the leak checker would see
  // it otherwise) and returns null.
  EXPECT_EQ(MemReallocArray(a, SIZE_MAX / 2, 4), nullptr);

  ReleaseVlcTable(nullptr);
  Vlc empty;
  ReleaseVlcTable(&empty);
  EXPECT_EQ(empty.entries, nullptr);
}

TEST(VlcHelpers, ReleaseKeepsCounts) {
  Vlc vlc;
  ASSERT_EQ(MakeVlcTable(&vlc, 3, 0, nullptr, 1, 1, nullptr, 1, 1, nullptr, 0, 0, 0), 0);
  ASSERT_NE(vlc.entries, nullptr);
  ReleaseVlcTable(&vlc);
  EXPECT_EQ(vlc.entries, nullptr);
  EXPECT_EQ(vlc.used, 8);
  EXPECT_EQ(vlc.capacity, 8);
}

}  // namespace
