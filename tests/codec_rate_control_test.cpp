#include <gtest/gtest.h>

#include <vector>

#include "enc_rate_control.h"

namespace {

// What a band task does after coding a row of `bits` bits.
void RecordRow(RateControl& rc, int32_t bits, int32_t width) {
  rc.bits_delta = bits - rc.last_bits;
  rc.last_bits = bits;
  rc.acc_error += bits - rc.target_bits;
  rc.Update(width);
}

TEST(RateControl, StartsFromFixedValues) {
  const RateControl rc;
  EXPECT_EQ(rc.target_bpp16, 30);
  EXPECT_EQ(rc.target_bits, 0);
  EXPECT_EQ(rc.q, 0);
  EXPECT_EQ(rc.reserved, 0);
  EXPECT_EQ(rc.last_bits, 0);
  EXPECT_EQ(rc.bits_delta, 0);
  EXPECT_EQ(rc.acc_error, 0);
  EXPECT_EQ(rc.step, 0);
  EXPECT_EQ(rc.carry, 0.0f);
}

TEST(RateControl, InitSharesTheFrameBudgetOverFrameRows) {
  struct Case {
    int32_t width, height, bytes, target_bits, bpp16;
  };
  const Case cases[] = {
      {1920, 1080, 1250000, 147058, 76},  // 68 rows
      {3840, 2160, 1250000, 74074, 19},   // 135 rows
      {1280, 720, 500000, 88888, 69},     // 45 rows
      {1920, 1, 1000, 8000, 4},           // one row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    RateControl rc;
    // Leftovers of an earlier picture must not survive Init.
    rc.last_bits = 5;
    rc.bits_delta = 6;
    rc.acc_error = 7;
    rc.step = 8;
    rc.carry = 0.25f;
    rc.reserved = 9;
    rc.Init(c.width, c.height, c.bytes, 8, 13);
    EXPECT_EQ(rc.target_bits, c.target_bits);
    EXPECT_EQ(rc.target_bpp16, c.bpp16);
    EXPECT_EQ(rc.q, 13);
    EXPECT_EQ(rc.reserved, 0);
    EXPECT_EQ(rc.last_bits, 0);
    EXPECT_EQ(rc.bits_delta, 0);
    EXPECT_EQ(rc.acc_error, 0);
    EXPECT_EQ(rc.step, 0);
    EXPECT_EQ(rc.carry, 0.0f);
  }
}

TEST(RateControl, StepsOverABandOfRows) {
  struct Row {
    int32_t bits, q, step;
    float carry;
  };
  struct Case {
    const char* name;
    int32_t width, height, start_q;
    std::vector<Row> rows;
  };
  // 1,250,000 bytes per frame; rows: {bits, q after, step, carry after}.
  // clang-format off
  const Case cases[] = {
      // Small-index rule: one step per row below 8, whatever the error; the
      // integral term keeps pushing down on a row exactly on target.
      {"small index", 1920, 1080, 3,
       {{144000, 2, -1, 0.0f}, {147058, 1, -1, 0.0f}, {200000, 2, 1, 0.0f}}},
      // 61,440 bits over: a = 11 exactly; then the integral term alone.
      {"proportional", 1920, 1080, 10,
       {{208498, 21, 11, 0.0f}, {147058, 22, 1, 0.0f}, {147058, 23, 1, 0.0f}}},
      // Floor rule: a = -6.6 from 9 would pass below 8, so the step stops at 7.
      {"floor", 1920, 1080, 9, {{110194, 7, -2, 0.0f}, {147058, 6, -1, 0.0f}}},
      // The rounding remainder carries into the next step.
      {"carry", 1920, 1080, 20,
       {{155064, 21, 1, 0.4334f}, {155064, 23, 2, -0.0030f}, {147064, 23, 0, 0.2587f}}},
      // Cut at 0: the step of -1 is cut, the carry stays that of the uncut step.
      {"cut at zero", 1920, 1080, 0, {{0, 0, 0, 0.0f}, {0, 0, 0, 0.0f}}},
      {"rounds to zero", 3840, 2160, 11, {{70000, 11, 0, -0.3647f}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateControl rc;
    rc.Init(c.width, c.height, 1250000, 8, c.start_q);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "row " << i);
      RecordRow(rc, c.rows[i].bits, c.width);
      EXPECT_EQ(rc.q, c.rows[i].q);
      EXPECT_EQ(rc.step, c.rows[i].step);
      EXPECT_NEAR(rc.carry, c.rows[i].carry, 5e-5f);
    }
  }
}

TEST(RateControl, RoundsHalvesAwayFromZero) {
  // With the row on target and no summed error, a is the carry alone.
  struct Case {
    float carry;
    int32_t step;
  };
  const Case cases[] = {{2.5f, 3}, {-2.5f, -3}, {0.4999f, 0}, {-0.4999f, 0},
                        {0.5f, 1}, {-0.5f, -1}, {1.49f, 1},   {0.0f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.carry);
    RateControl rc;
    rc.Init(1920, 1080, 1250000, 8, 30);
    rc.last_bits = rc.target_bits;
    rc.carry = c.carry;
    rc.Update(1920);
    EXPECT_EQ(rc.step, c.step);
    EXPECT_EQ(rc.q, 30 + c.step);
    EXPECT_EQ(rc.carry, c.carry - static_cast<float>(c.step));
  }
}

TEST(RateControl, ErrorsNeedNotBeWholeBytes) {
  // width 1: a = (5e + acc / 2) / 16, so a few bits give exact fractions.
  struct Case {
    int32_t q, last_bits, acc_error, step;
    float carry;
  };
  const Case cases[] = {
      {20, 8, 0, 3, -0.5f},     // a = 2.5 -> 3
      {20, -8, 0, -3, 0.5f},    // a = -2.5 -> -3
      {20, 0, 16, 1, -0.5f},    // integral term alone: a = 0.5
      {9, -16, 0, -2, 0.0f},    // a = -5 from 9 stops at 7
      {8, 0, -1, -1, 0.0f},     // a = -1/32 from 8: 8 + a < 8, so down to 7
      {5, 1, 0, 1, 0.0f},       // small index: a = 5/16 -> 1
      {2, -1000, 0, -1, 0.0f},  // small index: at most one down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "q " << c.q << " bits " << c.last_bits);
    RateControl rc;
    rc.q = c.q;
    rc.target_bits = 0;
    rc.last_bits = c.last_bits;
    rc.acc_error = c.acc_error;
    rc.bits_delta = 123456;  // the derivative weight is 0
    rc.Update(1);
    EXPECT_EQ(rc.step, c.step);
    EXPECT_EQ(rc.q, c.q + c.step);
    EXPECT_EQ(rc.carry, c.carry);
  }
}

TEST(RateControl, ComputeDeltaLeavesTheIndexAlone) {
  RateControl rc;
  rc.Init(1920, 1080, 1250000, 10, 10);
  rc.last_bits = 208498;
  rc.acc_error = 208498 - rc.target_bits;
  rc.ComputeDelta(1920);
  EXPECT_EQ(rc.step, 11);
  EXPECT_EQ(rc.q, 10);
}

TEST(RateControl, IndexKeepsGrowingAboveTheCodedRange) {
  // Rows far over target at the top index: q passes 63 (the band task codes
  // at 63) and comes back only once the summed error is worked off.
  RateControl rc;
  rc.Init(1920, 1080, 1250000, 8, 60);
  for (int i = 0; i < 4; ++i) RecordRow(rc, 400000, 1920);
  EXPECT_GT(rc.q, 63);
  const int32_t top = rc.q;
  RecordRow(rc, 0, 1920);
  EXPECT_LT(rc.q, top);
  EXPECT_GE(rc.q, 0);
}

TEST(RateControl, DegenerateGeometryDoesNotDivideByZero) {
  RateControl rc;
  rc.Init(0, 0, 1000, 8, 10);
  EXPECT_EQ(rc.target_bits, 8000);
  rc.last_bits = 100;
  rc.Update(0);
  EXPECT_GE(rc.q, 0);
}

}  // namespace
