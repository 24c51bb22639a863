// The row decoder's bit window against its reference path. Rows are decoded
// twice: by a decoder as Init leaves it (DecodeBlockOnWindow, with its
// checked refill near the row's end, and the DC-only shortcut) and by one
// whose combined tables are cleared, which takes DecodeBlock on the bounded
// reader and the whole inverse transform for every block. Intact, truncated,
// bit-flipped and random rows must give the same picture and the same
// consumed bytes, each decoded from an exactly sized heap copy so that the
// sanitizer sees any read outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "DNXHDDecoder.h"
#include "DNXHDEncoder.h"
#include "dec_bit_reader.h"
#include "enc_bit_writer.h"
#include "test_picture.h"

namespace {

using qo_test::MakePicture;
using qo_test::PictureKind;
using qo_test::TestPicture;

struct Planes {
  Planes(int32_t width, bool ten_bit)
      : b(ten_bit ? 2 : 1),
        y_step(width * b),
        c_step((width >> 1) * b),
        y(static_cast<size_t>(y_step) * 16, 0xA5),
        cb(static_cast<size_t>(c_step) * 16, 0xA5),
        cr(static_cast<size_t>(c_step) * 16, 0xA5) {}
  int32_t b, y_step, c_step;
  std::vector<uint8_t> y, cb, cr;
  bool operator==(const Planes&) const = default;
};

struct Decoded {
  int32_t consumed;
  uint32_t bit_pos;
  Planes planes;
};

Decoded DecodeRow(DNXHDDecoder& dec, const std::vector<uint8_t>& bytes, int32_t width,
                  bool ten_bit) {
  const auto copy = std::make_unique<uint8_t[]>(std::max<size_t>(bytes.size(), 1));
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  BitReader reader(copy.get(), static_cast<int32_t>(bytes.size()));
  Planes planes(width, ten_bit);
  const int32_t consumed =
      dec.DecodeSliceRow(0, reader, planes.y.data(), planes.cb.data(), planes.cr.data(),
                         planes.y_step, planes.c_step, planes.c_step);
  return {consumed, reader.bit_pos, std::move(planes)};
}

class RowWindowTest : public testing::TestWithParam<bool> {
 protected:
  static constexpr int32_t kWidth = 1920;
  static constexpr int32_t kHeight = 32;

  void SetUp() override {
    const bool ten_bit = GetParam();
    const LowlatencyConfig config{kWidth, kHeight, false, ten_bit, 2, 400000, 0};
    DNXHDEncoder enc;
    ASSERT_EQ(enc.Init(&config), 1);
    ASSERT_EQ(window_.Init(&config), 1);
    ASSERT_EQ(bounded_.Init(&config), 1);
    ASSERT_FALSE(window_.ac_combo.empty());
    bounded_.ac_combo.clear();  // every block through DecodeBlock

    TestPicture pic = MakePicture(PictureKind::Detailed, kWidth, kHeight, ten_bit);
    const LowlatencyPicture picture = qo_test::CodecPicture(pic);
    std::vector<uint8_t> buffer(
        static_cast<size_t>(DNXHDEncoder::MaxSliceBytes(enc.mb_cols, ten_bit)));
    // A fine quantiser: long rows with many coefficients and escapes.
    const int32_t q = 2;
    enc.TransformSlice(picture, 0, 0);
    BitWriter writer(buffer.data());
    const int32_t bytes = enc.EncodeSliceRow(writer, 0, 0, enc.qscale_table[q], q, true);
    ASSERT_GT(bytes, 0);
    row_.assign(buffer.begin(), buffer.begin() + bytes);
  }

  void ExpectSame(const std::vector<uint8_t>& bytes) {
    testing::internal::CaptureStdout();
    const Decoded a = DecodeRow(window_, bytes, kWidth, GetParam());
    const Decoded b = DecodeRow(bounded_, bytes, kWidth, GetParam());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(a.consumed, b.consumed) << bytes.size() << " bytes";
    ASSERT_EQ(a.bit_pos, b.bit_pos) << bytes.size() << " bytes";
    ASSERT_TRUE(a.planes == b.planes) << bytes.size() << " bytes";
  }

  DNXHDDecoder window_;
  DNXHDDecoder bounded_;
  std::vector<uint8_t> row_;
};

TEST_P(RowWindowTest, IntactAndTruncatedRows) {
  ExpectSame(row_);
  // Every length over the last 400 bytes, where blocks move from the
  // unchecked to the checked refill and then past the end; coarser before.
  const size_t dense = row_.size() > 400 ? row_.size() - 400 : 0;
  for (size_t length = 0; length < row_.size() && !HasFatalFailure();
       length += length < dense ? 401 : 1)
    ExpectSame(std::vector<uint8_t>(row_.begin(), row_.begin() + static_cast<ptrdiff_t>(length)));
}

TEST_P(RowWindowTest, DamagedAndRandomRows) {
  std::mt19937 rng(GetParam() ? 41 : 42);
  for (int trial = 0; trial < 100 && !HasFatalFailure(); ++trial) {
    std::vector<uint8_t> bytes = row_;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i)
      bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    // Half of them also cut short, inside the last macroblocks.
    if (trial % 2) bytes.resize(bytes.size() - rng() % std::min<size_t>(bytes.size(), 2000));
    ExpectSame(bytes);
  }
  for (int trial = 0; trial < 40 && !HasFatalFailure(); ++trial) {
    std::vector<uint8_t> bytes(rng() % 6000);
    const bool ones = trial % 6 == 0;  // long codes and escapes everywhere
    for (uint8_t& byte : bytes) byte = ones ? 0xFF : static_cast<uint8_t>(rng());
    ExpectSame(bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(BitDepths, RowWindowTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "TenBit" : "EightBit";
                         });

}  // namespace
