// The compression-ID table and its lookups. The rows point at the shared
// constant tables of cid_tables.cpp.

#include "cid_profiles.h"

#include <iterator>

#include "cid_table_sizes.h"
#include "cid_tables.h"

namespace {

using namespace cid_tables;

// The code tables are taken by reference to arrays of the sizes in
// cid_table_sizes.h, so a generated table of another size does not compile.
static_assert(std::size(kDcCodes10Bit) == kDcCodeCount10Bit &&
              std::size(kDcLengths10Bit) == kDcCodeCount10Bit);
// DcSet keeps bare pointers, which accept an array of any length, so these asserts are what ties
// the DC tables to their declared sizes.
static_assert(std::size(kDcCodes8Bit) == kDcCodeCount8Bit &&
              std::size(kDcLengths8Bit) == kDcCodeCount8Bit);

// Plain pointers, so a weight table's length is not checked here. Luma comes first; rows 1256 and
// 1270 pass a luma table in both places, so their chroma is weighted like their luma.
struct WeightPair {
  const uint8_t* luma;
  const uint8_t* chroma;
};
struct DcSet {
  const uint8_t* codes;
  const uint8_t* lengths;
};
// Reference members bind only to arrays of exactly these sizes. Codes and lengths share one index,
// so both must come from the same table; symbols has a size of its own.
struct AcSet {
  const uint16_t (&codes)[kAcCodeCount];
  const uint8_t (&lengths)[kAcCodeCount];
  const uint8_t (&symbols)[kAcSymbolBytes];
};
// Run values stay outside this set because one code set serves different values: kRun1235 is
// paired with kRunValues1235 in row 1235 and with kRunValues1238 in row 1238.
struct RunSet {
  const uint16_t (&codes)[kRunCodeCount];
  const uint8_t (&lengths)[kRunCodeCount];
};
// The struct lets the five rates be passed by value, since a bare array parameter would decay to a
// pointer. Unused places at the end are 0.
struct BitRates {
  int32_t mbps[5];
};

// In the table the 10-bit set goes with level_high_bits 6 and the 8-bit set with 4. That holds for
// rows 1270 and 1271 too, whose sample_bits is 0, so sample_bits alone does not tell which DC set
// a row uses.
constexpr DcSet kDc10Bit{kDcCodes10Bit, kDcLengths10Bit};
constexpr DcSet kDc8Bit{kDcCodes8Bit, kDcLengths8Bit};
// Each AC set goes with one eob_symbol in the table: 3 for kAc1237, 5 for kAc1252 and 4 for the
// other four. A row that changes its AC set must change eob_symbol with it.
constexpr AcSet kAc1235{kAcCodes1235, kAcLengths1235, kAcSymbols1235};
constexpr AcSet kAc1237{kAcCodes1237, kAcLengths1237, kAcSymbols1237};
constexpr AcSet kAc1238{kAcCodes1238, kAcLengths1238, kAcSymbols1238};
constexpr AcSet kAc1250{kAcCodes1250, kAcLengths1250, kAcSymbols1250};
constexpr AcSet kAc1251{kAcCodes1251, kAcLengths1251, kAcSymbols1251};
constexpr AcSet kAc1252{kAcCodes1252, kAcLengths1252, kAcSymbols1252};
constexpr RunSet kRun1235{kRunCodes1235, kRunLengths1235};
constexpr RunSet kRun1237{kRunCodes1237, kRunLengths1237};
constexpr RunSet kRun1250{kRunCodes1250, kRunLengths1250};

// Flattens the grouped tables into one CidProfile; being constexpr, it lets the constinit table be
// built at compile time. With flag bit 0 set, unit_bytes is half of frame_bytes (row 1241: 458752
// of 917504), otherwise the two are equal. Fixed-size rows pass 0 for both packet scale values, so
// the denominator must be checked before dividing.
constexpr CidProfile Row(int32_t id, int32_t width, int32_t height, int32_t frame_bytes,
                         int32_t unit_bytes, uint16_t flags, int32_t level_high_bits,
                         int32_t sample_bits, int32_t eob_symbol, WeightPair weights, DcSet dc,
                         AcSet ac, RunSet run, const uint8_t (&run_values)[kRunCodeCount],
                         BitRates rates, int32_t packet_scale_num, int32_t packet_scale_den) {
  // The values are matched to members by position. Several neighbours are int32_t, so swapping two
  // of them would still compile and give wrong profiles.
  return CidProfile{id,
                    width,
                    height,
                    frame_bytes,
                    unit_bytes,
                    flags,
                    level_high_bits,
                    sample_bits,
                    eob_symbol,
                    weights.luma,
                    weights.chroma,
                    dc.codes,
                    dc.lengths,
                    ac.codes,
                    ac.lengths,
                    ac.symbols,
                    run.codes,
                    run.lengths,
                    run_values,
                    {rates.mbps[0], rates.mbps[1], rates.mbps[2], rates.mbps[3], rates.mbps[4]},
                    packet_scale_num,
                    packet_scale_den};
}

}  // namespace

// id, width, height, frame_bytes, unit_bytes, flags, level_high_bits,
// sample_bits, eob_symbol, weights, DC, AC, run codes, run values, bit rates
// (Mbit/s), packet scale (variable-size rows only).
// clang-format off
constinit const CidProfile cid_profiles[kCidProfileCount] = {
    Row(1235, 1920, 1080, 917504, 917504, 0, 6, 10, 4, {kLumaWeights1235, kChromaWeights1235},
        kDc10Bit, kAc1235, kRun1235, kRunValues1235, {{175, 185, 365, 440, 0}}, 0, 0),
    Row(1237, 1920, 1080, 606208, 606208, 0, 4, 8, 3, {kLumaWeights1237, kChromaWeights1237},
        kDc8Bit, kAc1237, kRun1237, kRunValues1237, {{115, 120, 145, 240, 290}}, 0, 0),
    Row(1238, 1920, 1080, 917504, 917504, 0, 4, 8, 4, {kLumaWeights1238, kChromaWeights1238},
        kDc8Bit, kAc1238, kRun1235, kRunValues1238, {{175, 185, 220, 365, 440}}, 0, 0),
    Row(1241, 1920, 1080, 917504, 458752, 1, 6, 10, 4, {kLumaWeights1241, kChromaWeights1241},
        kDc10Bit, kAc1235, kRun1235, kRunValues1235, {{185, 220, 0, 0, 0}}, 0, 0),
    Row(1242, 1920, 1080, 606208, 303104, 1, 4, 8, 3, {kLumaWeights1242, kChromaWeights1242},
        kDc8Bit, kAc1237, kRun1237, kRunValues1237, {{120, 145, 0, 0, 0}}, 0, 0),
    Row(1243, 1920, 1080, 917504, 458752, 1, 4, 8, 4, {kLumaWeights1243, kChromaWeights1243},
        kDc8Bit, kAc1238, kRun1235, kRunValues1238, {{185, 220, 0, 0, 0}}, 0, 0),
    Row(1244, 1440, 1080, 606208, 303104, 1, 4, 8, 3, {kLumaWeights1244, kChromaWeights1244},
        kDc8Bit, kAc1237, kRun1237, kRunValues1237, {{120, 145, 0, 0, 0}}, 0, 0),
    Row(1250, 1280, 720, 458752, 458752, 0, 6, 10, 4, {kLumaWeights1250, kChromaWeights1250},
        kDc10Bit, kAc1250, kRun1250, kRunValues1250, {{90, 180, 220, 0, 0}}, 0, 0),
    Row(1251, 1280, 720, 458752, 458752, 0, 4, 8, 4, {kLumaWeights1251, kChromaWeights1251},
        kDc8Bit, kAc1251, kRun1250, kRunValues1250, {{90, 110, 180, 220, 0}}, 0, 0),
    Row(1252, 1280, 720, 303104, 303104, 0, 4, 8, 5, {kLumaWeights1252, kChromaWeights1252},
        kDc8Bit, kAc1252, kRun1250, kRunValues1250, {{60, 75, 120, 145, 0}}, 0, 0),
    Row(1253, 1920, 1080, 188416, 188416, 0, 4, 8, 3, {kLumaWeights1237, kChromaWeights1237},
        kDc8Bit, kAc1237, kRun1237, kRunValues1237, {{36, 45, 75, 90, 0}}, 0, 0),
    Row(1256, 1920, 1080, 1835008, 1835008, 4, 6, 10, 4, {kLumaWeights1235, kLumaWeights1235},
        kDc10Bit, kAc1235, kRun1235, kRunValues1235, {{350, 390, 440, 730, 880}}, 0, 0),
    Row(1258, 960, 720, 212992, 212992, 0, 4, 8, 5, {kLumaWeights1252, kChromaWeights1252},
        kDc8Bit, kAc1252, kRun1250, kRunValues1250, {{42, 60, 75, 115, 0}}, 0, 0),
    Row(1259, 1440, 1080, 417792, 417792, 0, 4, 8, 3, {kLumaWeights1237, kChromaWeights1237},
        kDc8Bit, kAc1237, kRun1237, kRunValues1237, {{63, 84, 100, 110, 0}}, 0, 0),
    Row(1260, 1440, 1080, 835584, 417792, 3, 4, 8, 3, {kLumaWeights1244, kChromaWeights1244},
        kDc8Bit, kAc1237, kRun1237, kRunValues1237, {{80, 90, 100, 110, 0}}, 0, 0),
    Row(1270, 0, 0, 0, 0, 4, 6, 0, 4, {kLumaWeights1235, kLumaWeights1235},
        kDc10Bit, kAc1235, kRun1235, kRunValues1235, {{0, 0, 0, 0, 0}}, 57344, 255),
    Row(1271, 0, 0, 0, 0, 0, 6, 0, 4, {kLumaWeights1241, kChromaWeights1241},
        kDc10Bit, kAc1235, kRun1235, kRunValues1235, {{0, 0, 0, 0, 0}}, 28672, 255),
    Row(1272, 0, 0, 0, 0, 0, 4, 8, 4, {kLumaWeights1238, kChromaWeights1238},
        kDc8Bit, kAc1238, kRun1235, kRunValues1238, {{0, 0, 0, 0, 0}}, 28672, 255),
    Row(1273, 0, 0, 0, 0, 0, 4, 8, 3, {kLumaWeights1237, kChromaWeights1237},
        kDc8Bit, kAc1237, kRun1237, kRunValues1237, {{0, 0, 0, 0, 0}}, 18944, 255),
    Row(1274, 0, 0, 0, 0, 0, 4, 8, 3, {kLumaWeights1237, kChromaWeights1237},
        kDc8Bit, kAc1237, kRun1237, kRunValues1237, {{0, 0, 0, 0, 0}}, 5888, 255),
};
// clang-format on

int32_t FindCidProfileIndex(int32_t compression_id) {
  // The result is the row's position in the table, for example 2 for ID 1238, so inserting a row
  // shifts the index of those after it.
  for (int32_t i = 0; i < kCidProfileCount; ++i)
    if (cid_profiles[i].compression_id == compression_id) return i;
  return -1;
}

// The pointer refers to the constant table itself: it stays valid for the whole run and must not
// be freed. An unknown ID gives null.
const CidProfile* FindCidProfile(int32_t compression_id) {
  const int32_t i = FindCidProfileIndex(compression_id);
  return i < 0 ? nullptr : &cid_profiles[i];
}

// There are three kinds of result: -1 for an unknown ID, 0 for the variable-size rows 1270 to
// 1274, and otherwise the size of the whole frame, both fields included (917504 for 1241).
int32_t GetCidFrameSize(int32_t compression_id) {
  const CidProfile* row = FindCidProfile(compression_id);
  return row ? row->frame_bytes : -1;
}

// An unknown ID gives -1, which also counts as true in a condition, so compare the result with 1.
int32_t IsCidInterlaced(int32_t compression_id) {
  const CidProfile* row = FindCidProfile(compression_id);
  // Only bit 0 counts: flags 3 (row 1260) gives 1, while flags 4 (row 1256) gives 0.
  return row ? (row->flags & 1) : -1;
}
