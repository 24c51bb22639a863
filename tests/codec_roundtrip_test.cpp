// Encoder to decoder: the row decoder gives back exactly the dequantised
// levels the row coder wrote, and whole pictures come back within the
// quantisation error at every geometry and bit depth the codec serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DNXHDDecoder.h"
#include "DNXHDEncoder.h"
#include "bit_depth.h"
#include "dct.h"
#include "dec_bit_reader.h"
#include "enc_bit_writer.h"
#include "test_picture.h"

namespace {

using qo_test::MakePicture;
using qo_test::PictureKind;
using qo_test::TestPicture;

// The dequantised value of a level, written out plainly.
int32_t Dequant(uint32_t weight, uint32_t qscale, int32_t level) {
  // 64 bits keep the product from overflowing for any 16-bit level. Weight 33 at scale 1 and level
  // 1 gives (99 + 16 + 32) >> 6 = 2. The sign goes on after the shift, so both signs round alike.
  // Level 0 can give a nonzero result, so callers must handle it themselves.
  const int64_t w = int64_t{weight} * qscale;
  const int64_t value = (w * (2 * std::abs(level) + 1) + (w >> 1) + (weight == 32 ? 0 : 32)) >> 6;
  return static_cast<int32_t>(level < 0 ? -value : value);
}

// ---------------------------------------------------------------------------
struct LevelsCase {
  int32_t width;
  bool interlaced;
  bool ten_bit;
  // An index into qscale_table, not the scale itself.
  int32_t q;
};

class RowLevelsTest : public testing::TestWithParam<LevelsCase> {};

TEST_P(RowLevelsTest, DecodedCoefficientsAreTheDequantisedLevels) {
  const LevelsCase c = GetParam();
  const int32_t height = 64;
  const LowlatencyConfig config{c.width, height, c.interlaced, c.ten_bit, 2, 400000, 0};
  DNXHDEncoder enc;
  ASSERT_EQ(enc.Init(&config), 1);
  DNXHDDecoder dec;
  ASSERT_EQ(dec.Init(&config), 1);
  TestPicture pic = MakePicture(PictureKind::Detailed, c.width, height, c.ten_bit);
  const LowlatencyPicture picture = qo_test::CodecPicture(pic);
  // The encoder is given both the scale and its index; the decoding side finds its matrices by the
  // scale alone.
  const uint32_t qscale = enc.qscale_table[static_cast<size_t>(c.q)];
  std::vector<uint8_t> buffer(
      static_cast<size_t>(DNXHDEncoder::MaxSliceBytes(enc.mb_cols, c.ten_bit)));

  for (int32_t field = 0; field < (c.interlaced ? 2 : 1); ++field) {
    for (int32_t slice = 0; slice < enc.mb_rows; ++slice) {
      // The row has to be transformed before it is coded, and its levels are read only after both
      // calls.
      enc.TransformSlice(picture, field, slice);
      BitWriter writer(buffer.data());
      const int32_t bytes = enc.EncodeSliceRow(writer, field, slice, qscale, c.q, true);
      const int16_t* levels =
          enc.levels[static_cast<size_t>(field)].get() + MbRowStart(c.width, slice);

      // Walk the row as the row decoder does, keeping the coefficients.
      BitReader reader(buffer.data(), bytes);
      // Prediction starts afresh in each row, from a value that depends on the bit depth, with one
      // predictor for each of the three components.
      const int32_t start = DcPredictorReset(c.ten_bit);
      int32_t dc_pred[3] = {start, start, start};
      // Macroblocks are coded in groups of eight, rounded up: 120 columns make 15 full groups,
      // while a count that is not a multiple of eight leaves padding in the last.
      for (int32_t g = 0; g < (dec.mb_cols + 7) / 8; ++g) {
        // A group opens with 16 bits that this walk passes over; then each macroblock carries an
        // 11-bit scale and one more bit ahead of its blocks.
        reader.Read(16);
        for (int32_t k = 0; k < 8; ++k) {
          const int32_t mb = 8 * g + k;
          ASSERT_EQ(reader.Read(11), qscale);
          reader.Skip(1);
          for (int32_t n = 0; n < 8; ++n) {
            // Cleared for each block, so a position the decoder does not write compares as 0.
            int16_t coef[64] = {};
            ASSERT_EQ(dec.DecodeBlock(n, reader, coef, dec.GetDequantMatrix(qscale, true),
                                      dec.GetDequantMatrix(qscale, false), dc_pred),
                      0);
            // Padding blocks are skipped only after decoding, since the reader must still move
            // past their bits.
            if (mb >= dec.mb_cols) continue;  // padding: the encoder's own choice
            // A macroblock takes 512 levels, eight blocks of 64.
            const int16_t* block = levels + 512 * mb + 64 * n;
            // Bit 1 of the block number marks chroma: blocks 2, 3, 6 and 7, against luma in 0, 1,
            // 4 and 5.
            const uint8_t* weights =
                (n & 2) ? dec.profile->chroma_weights : dec.profile->luma_weights;
            // The DC value must come back unchanged through the prediction; no dequantising
            // applies to it.
            ASSERT_EQ(coef[0], block[0]) << "mb " << mb << " block " << n;
            for (int32_t i = 1; i < 64; ++i) {
              const int16_t expected =
                  block[i] ? static_cast<int16_t>(Dequant(weights[i], qscale, block[i])) : 0;
              // Levels and weights are indexed by scan position, the decoded coefficients by place
              // in the block, so zigzag_scan maps one to the other.
              ASSERT_EQ(coef[zigzag_scan[i]], expected)
                  << "field " << field << " slice " << slice << " mb " << mb << " block " << n
                  << " pos " << i;
            }
          }
        }
        reader.AlignToByte();
      }
      // The walk must end exactly at the size the encoder returned, with no bytes left over or
      // missing.
      EXPECT_EQ(static_cast<int32_t>(reader.bit_pos / 8), bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, RowLevelsTest,
                         testing::Values(LevelsCase{1920, false, false, 0},
                                         LevelsCase{1920, false, false, 9},
                                         LevelsCase{1920, true, true, 0},
                                         LevelsCase{1920, false, true, 6},
                                         LevelsCase{1000, false, false, 2}),
                         [](const testing::TestParamInfo<LevelsCase>& info) {
                           // Builds names such as 1920i10q0. GoogleTest needs them unique and made
                           // of letters, digits and underscores, so two cases must not agree in
                           // all four fields.
                           const LevelsCase& c = info.param;
                           return std::to_string(c.width) + (c.interlaced ? "i" : "p") +
                                  (c.ten_bit ? "10" : "8") + "q" + std::to_string(c.q);
                         });

// ---------------------------------------------------------------------------
// Whole frames through both codecs' interfaces: the encoder's rows are kept,
// then handed to the decoder one by one as a host would.
struct Session {
  // Kept in the order the encoder reports them; the position here later serves as the slice index
  // for the decoder.
  std::vector<std::vector<uint8_t>> rows;
  std::unique_ptr<TestPicture> decoded;
  int frames = 0;
};

int OnRow(uint8_t* out, int32_t offset, int32_t size, void* user, bool, const int32_t*, int32_t) {
  // Copies the row out of the output buffer. There is no lock, so the callback relies on being
  // called for one row at a time.
  static_cast<Session*>(user)->rows.emplace_back(out + offset, out + offset + size);
  return 0;
}

int OnFrame(const LowlatencyPicture* pic, void* user) {
  auto* s = static_cast<Session*>(user);
  ++s->frames;
  const bool ten_bit = pic->format == 1;
  // The decoded planes are copied into a picture the session owns, so the comparison does not
  // depend on how long the decoder keeps its buffers.
  s->decoded = std::make_unique<TestPicture>(pic->width, pic->height, ten_bit);
  const int32_t b = ten_bit ? 2 : 1;
  const uint8_t* planes[3] = {pic->y, pic->cb, pic->cr};
  const int32_t strides[3] = {pic->y_stride, pic->cb_stride, pic->cr_stride};
  for (int p = 0; p < 3; ++p) {
    qo_test::TestPlane& plane = s->decoded->Plane(p);
    // Goes line by line because the two strides may differ, and copies only the width in bytes,
    // two per sample at ten bits.
    for (int32_t line = 0; line < plane.height; ++line)
      std::memcpy(plane.bytes.data() + static_cast<size_t>(line) * plane.stride,
                  planes[p] + static_cast<ptrdiff_t>(line) * strides[p],
                  static_cast<size_t>(plane.width) * b);
  }
  return 0;
}

struct FrameCase {
  const char* name;
  int32_t width;
  int32_t height;
  bool interlaced;
  bool ten_bit;
  PictureKind kind;
  int32_t target_bytes;
  // The lowest PSNR in dB that passes; one chroma floor serves both Cb and Cr.
  double luma_floor;
  double chroma_floor;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in messages instead
// of the raw bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public testing::TestWithParam<FrameCase> {};

TEST_P(RoundTripTest, DecodedPictureIsWithinTheQuantisationError) {
  const FrameCase c = GetParam();
  // The fifth value grows with the height and is at least 1: 720 lines give 2, 1080 give 4 and
  // 2160 give 8.
  const LowlatencyConfig enc_config{
      c.width, c.height, c.interlaced, c.ten_bit, std::max(c.height >> 8, 1), c.target_bytes, 0};
  const LowlatencyConfig dec_config{c.width, c.height, c.interlaced, c.ten_bit, 4, 0, 0};
  std::unique_ptr<KexLowlatencyEncoder> enc(CreateDNXHDEncoder());
  std::unique_ptr<KexLowlatencyDecoder> dec(CreateDNXHDDecoder());
  // Shared by both callbacks: the encoder fills the rows, the decoder the picture. It must outlive
  // all calls that can reach them.
  Session session;
  enc->SetOutputCallback(&OnRow, &session);
  dec->SetOutputCallback(&OnFrame, &session);
  ASSERT_EQ(enc->Init(&enc_config), 1);
  ASSERT_EQ(dec->Init(&dec_config), 1);

  // 8 MiB, more than twice the largest target size among the cases.
  std::vector<uint8_t> out(8388608);
  TestPicture pic = MakePicture(c.kind, c.width, c.height, c.ten_bit);
  const LowlatencyPicture picture = qo_test::CodecPicture(pic);
  const int total = enc->EncodeFrame(&picture, out.data(), static_cast<int32_t>(out.size()));
  ASSERT_GT(total, 8);

  testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  // The rows of an interlaced picture are numbered straight through both fields, so k is not reset
  // at the second one.
  for (size_t k = 0; k < session.rows.size(); ++k) {
    const std::vector<uint8_t>& row = session.rows[k];
    ASSERT_EQ(dec->DecodeSliceWithIdx(row.data(), static_cast<int32_t>(row.size()),
                                      static_cast<int32_t>(k)),
              1);
  }
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // groups and rows consumed exactly
  // All the rows together must yield one picture: none would leave decoded null for the comparison
  // below.
  ASSERT_EQ(session.frames, 1);
  const qo_test::Psnr psnr = qo_test::ComparePictures(pic, *session.decoded);
  // Printed only after the capture has ended, so the figures reach the console and do not disturb
  // the check for silent decoding.
  std::printf("[ %s ] %d bytes, PSNR Y %.2f Cb %.2f Cr %.2f dB, decode %.2f ms\n", c.name, total,
              psnr.y, psnr.cb, psnr.cr, std::chrono::duration<double, std::milli>(t1 - t0).count());
  EXPECT_GE(psnr.y, c.luma_floor);
  EXPECT_GE(psnr.cb, c.chroma_floor);
  EXPECT_GE(psnr.cr, c.chroma_floor);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, RoundTripTest,
    testing::Values(
        // Floors a few dB under what the codec gives today.
        FrameCase{"p1080_8_smooth", 1920, 1080, false, false, PictureKind::Smooth, 917504, 50, 50},
        FrameCase{"p1080_8_detailed", 1920, 1080, false, false, PictureKind::Detailed, 917504, 39,
                  38},
        FrameCase{"i1080_8_detailed", 1920, 1080, true, false, PictureKind::Detailed, 917504, 39,
                  38},
        FrameCase{"p1080_10_detailed", 1920, 1080, false, true, PictureKind::Detailed, 917504, 41,
                  38},
        FrameCase{"i1080_10_smooth", 1920, 1080, true, true, PictureKind::Smooth, 917504, 56, 56},
        FrameCase{"p2160_8_detailed", 3840, 2160, false, false, PictureKind::Detailed, 3670016, 37,
                  38},
        FrameCase{"p720_8_detailed", 1280, 720, false, false, PictureKind::Detailed, 409600, 39,
                  38}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

}  // namespace
