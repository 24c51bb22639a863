// The quantiser tables both codecs build from their profile row: scales,
// the encoder's multipliers and direct AC/run codes, the decoder's
// dequantiser products and their lookups.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DNXHDDecoder.h"
#include "DNXHDEncoder.h"
#include "cid_profiles.h"

namespace {

// Checks the quantiser and code tables that both codecs build for a profile ID against values
// worked out again here from the profile row, plus some literal values. A test makes a codec
// object, calls InitCidTables or InitDequantTables with an ID, then reads the public tables or the
// lookup methods; before that call the lookups return null. One object is often initialised for
// several IDs in turn, so these tests also rely on each call replacing what the last one built.
// Scales come from a separate rule in ExpectedScales, and multipliers from the float formula in
// FloatMultiplier.
constexpr int32_t kIdsInUse[] = {1235, 1237, 1241, 1242, 1273};

// Spells a code as text, most significant bit first, keeping leading zeros: code 4 with length 3
// gives "100". The counter is signed so that it can pass below 0 and end the loop; length 0 gives
// an empty string.
std::string Bits(uint32_t code, uint32_t length) {
  std::string s;
  for (int b = static_cast<int>(length) - 1; b >= 0; --b) s += ((code >> b) & 1) ? '1' : '0';
  return s;
}

// The multiplier as first defined: a single-precision quotient, truncated.
uint16_t FloatMultiplier(uint32_t weight, uint32_t scale) {
  // The product must not be 0, so callers start weights and scales at 1. Weight 33 at scale 1
  // gives 496.48, which truncates to 496.
  const auto product = static_cast<int32_t>(weight * scale);
  return static_cast<uint16_t>(static_cast<int32_t>(16384.0f / static_cast<float>(product)));
}

std::vector<uint32_t> ExpectedScales() {
  std::vector<uint32_t> s;
  // After the first 16 entries, each is twice the one eight places earlier, so the step doubles
  // every eight entries. Index 16 is 2 * s[8] = 2 * 9 = 18, and index 63 reaches 1024.
  for (uint32_t v = 1; v <= 16; ++v) s.push_back(v);
  while (s.size() < 64) s.push_back(2 * s[s.size() - 8]);
  return s;
}

TEST(QscaleTable, BothHalves) {
  auto enc = std::make_unique<DNXHDEncoder>();
  auto dec = std::make_unique<DNXHDDecoder>();
  EXPECT_TRUE(enc->qscale_table.empty());
  EXPECT_TRUE(dec->qscale_table.empty());
  enc->InitCidTables(1237);
  dec->InitDequantTables(1237);
  for (const auto* table : {&enc->qscale_table, &dec->qscale_table}) {
    ASSERT_EQ(*table, ExpectedScales());
    EXPECT_EQ((*table)[15], 16u);
    EXPECT_EQ((*table)[16], 18u);
    EXPECT_EQ((*table)[55], 512u);
    EXPECT_EQ((*table)[56], 576u);
    EXPECT_EQ((*table)[63], 1024u);
  }
}

TEST(EncoderTables, MultipliersForEveryIdInUse) {
  auto enc = std::make_unique<DNXHDEncoder>();
  for (const int32_t id : kIdsInUse) {
    SCOPED_TRACE(id);
    enc->InitCidTables(id);
    const CidProfile* p = FindCidProfile(id);
    ASSERT_EQ(enc->profile, p);
    ASSERT_EQ(enc->quant_matrices.size(), 64u);
    // The table's first byte must lie on a 32-byte boundary; a change of container or allocator
    // that loses this fails here.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(enc->quant_matrices.data()) % 32, 0u);
    for (int q = 0; q < 64; ++q) {
      const uint32_t s = enc->qscale_table[q];
      const QuantEntry& e = enc->quant_matrices[q];
      // Slot 0 holds 512 at every scale, so it does not follow the weight and scale formula that
      // the other 63 slots do.
      ASSERT_EQ(e.luma[0], 512);
      ASSERT_EQ(e.chroma[0], 512);
      for (int k = 1; k < 64; ++k) {
        ASSERT_EQ(e.luma[k], FloatMultiplier(p->luma_weights[k], s)) << q << " " << k;
        ASSERT_EQ(e.chroma[k], FloatMultiplier(p->chroma_weights[k], s)) << q << " " << k;
        // 528 is 16384 / 31 truncated, so at scale 1 this bound fails for a weight below 31.
        ASSERT_LE(e.luma[k], 528);
      }
      // Compares addresses, not contents: the lookup must hand out a pointer into the table
      // itself, with true choosing luma.
      EXPECT_EQ(enc->GetQuantMatrix(q, true), e.luma);
      EXPECT_EQ(enc->GetQuantMatrix(q, false), e.chroma);
    }
  }
}

TEST(EncoderTables, IntegerQuotientEqualsTheFloatQuotient) {
  // What lets the table builder divide in integers.
  for (const uint32_t s : ExpectedScales())
    for (uint32_t w = 1; w <= 255; ++w)
      ASSERT_EQ(16384u / (w * s), FloatMultiplier(w, s)) << w << " " << s;
}

TEST(EncoderTables, TellingMultipliers) {
  auto enc = std::make_unique<DNXHDEncoder>();
  enc->InitCidTables(1235);
  const QuantEntry& q0 = enc->quant_matrices[0];
  // At scale 1 each multiplier reveals its weight: 512 comes from 32, 496 from 33, 528 from 31 and
  // 224 from 73.
  EXPECT_EQ(q0.luma[1], 512);
  EXPECT_EQ(q0.luma[4], 496);
  EXPECT_EQ(q0.luma[9], 528);
  EXPECT_EQ(q0.chroma[63], 224);

  enc->InitCidTables(1237);
  const CidProfile* p = enc->profile;
  // Index 55 has scale 512, where 16384 / (32 * 512) is exactly 1. Weight 33 already truncates to
  // 0, hence the split at 32.
  const QuantEntry& q55 = enc->quant_matrices[55];
  for (int k = 1; k < 64; ++k) {
    EXPECT_EQ(q55.luma[k], p->luma_weights[k] <= 32 ? 1 : 0) << k;
    EXPECT_EQ(q55.chroma[k], p->chroma_weights[k] <= 32 ? 1 : 0) << k;
  }
  EXPECT_EQ(q55.luma[1], 1);
  EXPECT_EQ(q55.chroma[1], 1);
  EXPECT_EQ(q55.luma[2], 0);
  // From scale 576 on, even weight 31 gives a product of 17856, above 16384, so every multiplier
  // but slot 0 truncates to 0.
  for (int q = 56; q < 64; ++q) {
    for (int k = 1; k < 64; ++k) {
      EXPECT_EQ(enc->quant_matrices[q].luma[k], 0) << q << " " << k;
      EXPECT_EQ(enc->quant_matrices[q].chroma[k], 0) << q << " " << k;
    }
    EXPECT_EQ(enc->quant_matrices[q].luma[0], 512);
  }
}

TEST(EncoderTables, GetQuantMatrixBounds) {
  auto enc = std::make_unique<DNXHDEncoder>();
  EXPECT_EQ(enc->GetQuantMatrix(0, true), nullptr);  // nothing built yet
  enc->InitCidTables(1242);
  // Valid indices run from 0 to 63; one past either end gives null rather than a pointer outside
  // the table.
  EXPECT_EQ(enc->GetQuantMatrix(64, true), nullptr);
  EXPECT_EQ(enc->GetQuantMatrix(-1, false), nullptr);
  EXPECT_EQ(enc->GetQuantMatrix(63, false), enc->quant_matrices[63].chroma);
  EXPECT_EQ(enc->GetQuantMatrix(0, true), enc->quant_matrices[0].luma);
}

TEST(EncoderTables, DirectAcAndRunCodes) {
  auto enc = std::make_unique<DNXHDEncoder>();
  for (const int32_t id : kIdsInUse) {
    SCOPED_TRACE(id);
    enc->InitCidTables(id);
    const CidProfile* p = FindCidProfile(id);
    ASSERT_EQ(enc->ac_vlc_codes.size(), 256u);
    ASSERT_EQ(enc->ac_vlc_lengths.size(), 256u);
    // Each AC index is the symbol of its level and flags.
    for (int i = 0; i < 256; ++i) {
      // Bits 1 to 6 hold the level less one, bit 7 becomes flag 1 and bit 0 becomes flag 2. Index
      // 3 is thus level 2 with flags 2, stored in the profile as the pair (5, 2).
      const int level = ((i >> 1) & 63) + 1;
      const int flags = (i >= 128 ? 1 : 0) | (i & 1 ? 2 : 0);
      int j = 0;
      while (j < 257 &&
             !(p->ac_symbols[2 * j] == 2 * level + 1 && p->ac_symbols[2 * j + 1] == flags))
        ++j;
      ASSERT_LT(j, 257);
      EXPECT_EQ(enc->ac_vlc_codes[i], p->ac_codes[j]) << i;
      EXPECT_EQ(enc->ac_vlc_lengths[i], p->ac_lengths[j]) << i;
    }
    ASSERT_EQ(enc->run_vlc_codes.size(), 62u);
    ASSERT_EQ(enc->run_vlc_lengths.size(), 62u);
    for (int j = 0; j < 62; ++j) {
      // The profile lists runs in its own order, while the encoder's table is indexed by run
      // length less one, so that a run finds its code directly.
      const int r = p->run_values[j];
      EXPECT_EQ(enc->run_vlc_codes[r - 1], p->run_codes[j]) << r;
      EXPECT_EQ(enc->run_vlc_lengths[r - 1], p->run_lengths[j]) << r;
    }
  }
}

TEST(EncoderTables, ListedCodes) {
  auto enc = std::make_unique<DNXHDEncoder>();
  // Both helpers read the tables through enc at call time, so they show the codes of whichever ID
  // was initialised last.
  const auto ac = [&](int i) { return Bits(enc->ac_vlc_codes[i], enc->ac_vlc_lengths[i]); };
  const auto run = [&](int r) {
    return Bits(enc->run_vlc_codes[r - 1], enc->run_vlc_lengths[r - 1]);
  };

  enc->InitCidTables(1237);
  EXPECT_EQ(ac(0), "00");
  EXPECT_EQ(ac(1), "01");
  EXPECT_EQ(ac(2), "100");
  EXPECT_EQ(ac(3), "11011");
  EXPECT_EQ(ac(128), "111111110100110");
  EXPECT_EQ(ac(255), std::string(16, '1'));
  EXPECT_EQ(run(1), "0");
  EXPECT_EQ(run(2), "100");
  EXPECT_EQ(run(3), "1010");
  EXPECT_EQ(run(18), "111100100");

  // The two profiles agree on the short runs but not on the AC codes: index 128 takes 15 bits for
  // 1237 and 13 here.
  enc->InitCidTables(1235);
  EXPECT_EQ(ac(3), "11010");
  EXPECT_EQ(ac(128), "1111111011001");
  EXPECT_EQ(run(1), "0");
  EXPECT_EQ(run(2), "100");
  EXPECT_EQ(run(3), "1010");
  EXPECT_EQ(run(18), "111101000");
}

TEST(DecoderTables, ExactProductsForEveryIdInUse) {
  auto dec = std::make_unique<DNXHDDecoder>();
  for (const int32_t id : kIdsInUse) {
    SCOPED_TRACE(id);
    dec->InitDequantTables(id);
    const CidProfile* p = FindCidProfile(id);
    ASSERT_EQ(dec->dequant_matrices.size(), 64u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dec->dequant_matrices.data()) % 32, 0u);
    for (int q = 0; q < 64; ++q) {
      const uint32_t s = dec->qscale_table[q];
      const DequantEntry& e = dec->dequant_matrices[q];
      ASSERT_EQ(e.luma[0], 0u);
      ASSERT_EQ(e.chroma[0], 0u);
      for (int k = 1; k < 64; ++k) {
        ASSERT_EQ(e.luma[k], p->luma_weights[k] * s);
        ASSERT_EQ(e.chroma[k], p->chroma_weights[k] * s);
        // 111616 is 109 * 1024, too large for 16 bits, so the entries need a wider type.
        ASSERT_LE(e.chroma[k], 111616u);
      }
      // Unlike the encoder's lookup, this one takes the scale itself and not its index.
      EXPECT_EQ(dec->GetDequantMatrix(s, true), e.luma);
      EXPECT_EQ(dec->GetDequantMatrix(s, false), e.chroma);
    }
  }
}

TEST(DecoderTables, TellingProducts) {
  auto dec = std::make_unique<DNXHDDecoder>();
  dec->InitDequantTables(1237);
  const CidProfile* p1237 = FindCidProfile(1237);
  // Finds the first position with the wanted weight, skipping slot 0, whose product is 0 whatever
  // its weight.
  int pos = -1;
  for (int k = 1; k < 64 && pos < 0; ++k)
    if (p1237->chroma_weights[k] == 109) pos = k;
  ASSERT_GE(pos, 0) << "1237 chroma has a weight of 109";
  // 109 * 576 still fits in 16 bits, while 109 * 640 = 69760 does not; a table cut to 16 bits
  // would pass the first check and fail the second.
  EXPECT_EQ(dec->GetDequantMatrix(576, false)[pos], 62784u);
  EXPECT_EQ(dec->GetDequantMatrix(640, false)[pos], 69760u);
  EXPECT_EQ(dec->GetDequantMatrix(1024, false)[pos], 111616u);

  dec->InitDequantTables(1235);
  const CidProfile* p1235 = FindCidProfile(1235);
  pos = -1;
  for (int k = 1; k < 64 && pos < 0; ++k)
    if (p1235->chroma_weights[k] == 94) pos = k;
  ASSERT_GE(pos, 0) << "1235 chroma has a weight of 94";
  EXPECT_EQ(dec->GetDequantMatrix(704, false)[pos], 66176u);
  // Rebuilt in place: the tables of the earlier ID are gone.
  EXPECT_EQ(dec->dequant_matrices[63].chroma[pos], 94u * 1024);
}

TEST(DecoderTables, GetDequantMatrixSearch) {
  auto dec = std::make_unique<DNXHDDecoder>();
  EXPECT_EQ(dec->GetDequantMatrix(1, true), nullptr);  // nothing built yet
  dec->InitDequantTables(1242);
  EXPECT_EQ(dec->GetDequantMatrix(18, true), dec->dequant_matrices[16].luma);
  EXPECT_EQ(dec->GetDequantMatrix(18, false), dec->dequant_matrices[16].chroma);
  EXPECT_EQ(dec->GetDequantMatrix(1, true), dec->dequant_matrices[0].luma);
  EXPECT_EQ(dec->GetDequantMatrix(1024, false), dec->dequant_matrices[63].chroma);
  // Only exact scales match: 17 and 19 lie between the entries 16, 18 and 20, and values above
  // 1024 are not clamped to the last entry.
  for (const uint32_t miss : {0u, 17u, 19u, 1025u, 1088u, 2047u, 0xFFFFFFFFu})
    EXPECT_EQ(dec->GetDequantMatrix(miss, true), nullptr) << miss;
}

TEST(Tables, UnknownIdLeavesNoTables) {
  // Only the five IDs of the choice rule reach the builders; any other gets
  // empty tables rather than a null profile dereferenced.
  auto enc = std::make_unique<DNXHDEncoder>();
  // Building a known ID first means that tables left over from it would show up in the checks
  // below.
  enc->InitCidTables(1237);
  enc->InitCidTables(1236);
  EXPECT_EQ(enc->profile, nullptr);
  EXPECT_EQ(enc->GetQuantMatrix(0, true), nullptr);
  EXPECT_TRUE(enc->ac_vlc_codes.empty());
  EXPECT_TRUE(enc->run_vlc_codes.empty());
  auto dec = std::make_unique<DNXHDDecoder>();
  dec->InitDequantTables(1237);
  dec->InitDequantTables(0);
  EXPECT_EQ(dec->GetDequantMatrix(18, true), nullptr);
}

}  // namespace
