// Bad host input through the exports, case by case: each gets the result the
// plug-in's rules give it, logs what they say it logs and nothing else, and
// leaves the handle as the rules say (a configured handle that refuses a
// call goes on producing exactly the bytes it produced before).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "reliability_host.h"

namespace {

using namespace qo_reliability;
using ::testing::IsEmpty;

constexpr OruVideoResult kOk = OruVideoResult::Ok;
constexpr OruVideoResult kInvalid = OruVideoResult::InvalidArgument;
constexpr OruVideoResult kInitFailed = OruVideoResult::InitFailed;
constexpr OruVideoResult kEncodeFailed = OruVideoResult::EncodeFailed;
constexpr OruVideoResult kDecodeFailed = OruVideoResult::DecodeFailed;

std::vector<std::string> g_messages;
void CaptureLog(int32_t /*level*/, const char* text, int32_t length) {
  g_messages.emplace_back(text, static_cast<size_t>(length));
}

// The source line a plug-in message names in its suffix ("...(LINE, 0)").
int MessageLine(const std::string& text) {
  const size_t close = text.rfind(", 0)");
  const size_t open = text.rfind('(', close);
  if (close == std::string::npos || open == std::string::npos) return -1;
  return std::stoi(text.substr(open + 1, close - open - 1));
}

// A 1920 x 64 progressive 8-bit stream (compression ID 1237, 4 rows): quick,
// and on the widths the codec has most rules for.
constexpr int kWidth = 1920;
constexpr int kHeight = 64;
constexpr int kRows = 4;

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_messages.clear();
    SetLogging(&CaptureLog);
    ASSERT_EQ(reference_encoder_.Init(good_), kOk);
    ASSERT_EQ(reference_encoder_.Encode(picture_.Frame(1), &qo_reliability::StorePacket, &rows_),
              kOk);
    ASSERT_EQ(rows_.size(), static_cast<size_t>(kRows));
    Decoder decoder;
    ASSERT_EQ(decoder.Init(good_), kOk);
    for (const Packet& p : rows_)
      ASSERT_EQ(decoder.Decode(p.Record(), &qo_reliability::StorePicture, &clean_), kOk);
    ASSERT_EQ(clean_.pictures.size(), 1u);
    g_messages.clear();
  }
  void TearDown() override { SetLogging(nullptr); }

  // Codes the reference picture with `encoder` and with `twin`, a handle
  // configured alike that was given the same frames but none of the bad
  // calls: the bytes agree when the bad calls left `encoder` untouched (each
  // frame starts from the quantiser the one before it ended with, so only a
  // twin says what the next frame must be).
  void ExpectEncodesAsBefore(const Encoder& encoder, const Encoder& twin) {
    std::vector<Packet> packets;
    std::vector<Packet> expected;
    ASSERT_EQ(encoder.Encode(picture_.Frame(1), &qo_reliability::StorePacket, &packets), kOk);
    ASSERT_EQ(twin.Encode(picture_.Frame(1), &qo_reliability::StorePacket, &expected), kOk);
    ASSERT_EQ(packets.size(), expected.size());
    for (size_t k = 0; k < packets.size(); ++k)
      EXPECT_EQ(packets[k].payload, expected[k].payload) << "row " << k;
  }
  void ExpectEncodesAsBefore(const Encoder& encoder) {
    Encoder twin;
    ASSERT_EQ(twin.Init(good_), kOk);
    ExpectEncodesAsBefore(encoder, twin);
  }

  // Sends the reference frame under `frame_id` and expects it delivered
  // exactly as the clean decoding.
  void ExpectDecodesAsBefore(const Decoder& decoder, uint64_t frame_id) {
    Received received{kWidth, kHeight, false, {}};
    for (const Packet& p : rows_) {
      _OruVideoEncodedPacket record = p.Record();
      record.info.frameId = frame_id;
      ASSERT_EQ(decoder.Decode(record, &qo_reliability::StorePicture, &received), kOk);
    }
    ASSERT_EQ(received.pictures.size(), 1u);
    EXPECT_TRUE(received.pictures[0].SamePixels(clean_.pictures[0]));
  }

  const _OruVideoCodecParam good_ = Param(kWidth, kHeight, QO_FOURCC_422P, false, 12000);
  qo_test::TestPicture picture_ =
      qo_test::MakePicture(qo_test::PictureKind::Detailed, kWidth, kHeight, false);
  Encoder reference_encoder_;
  std::vector<Packet> rows_;
  Received clean_{kWidth, kHeight, false, {}};
};

TEST_F(BadInputTest, NullHandlesAndRecordsChangeNothing) {
  Encoder encoder;
  Decoder decoder;
  ASSERT_EQ(encoder.Init(good_), kOk);
  ASSERT_EQ(decoder.Init(good_), kOk);
  const _OruVideoCodecOps& e = encoder.Ops();
  const _OruVideoCodecOps& d = decoder.Ops();
  const _OruVideoImageFrame frame = picture_.Frame(1);
  const _OruVideoEncodedPacket packet = rows_[0].Record();

  // Half a frame into the decoder, then every null call on both handles.
  Received received{kWidth, kHeight, false, {}};
  for (int k = 0; k < 2; ++k)
    ASSERT_EQ(decoder.Decode(rows_[k].Record(), &qo_reliability::StorePicture, &received), kOk);
  const std::function<OruVideoResult()> calls[] = {
      [&] { return e.init(nullptr, &good_); },
      [&] { return e.init(e.handle, nullptr); },
      [&] { return e.process.encode(nullptr, &frame, &qo_reliability::StorePacket, nullptr); },
      [&] { return e.process.encode(e.handle, nullptr, &qo_reliability::StorePacket, nullptr); },
      [&] { return e.process.encode(e.handle, nullptr, nullptr, nullptr); },
      [&] { return e.free(nullptr); },
      [&] { return d.init(nullptr, &good_); },
      [&] { return d.init(d.handle, nullptr); },
      [&] { return d.process.decode(nullptr, &packet, &qo_reliability::StorePicture, nullptr); },
      [&] { return d.process.decode(d.handle, nullptr, &qo_reliability::StorePicture, nullptr); },
      [&] { return d.free(nullptr); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), kInvalid) << "call " << i;
  EXPECT_THAT(g_messages, IsEmpty());

  // The decoder's frame goes on where it was; the encoder codes as before.
  for (int k = 2; k < kRows; ++k)
    ASSERT_EQ(decoder.Decode(rows_[k].Record(), &qo_reliability::StorePicture, &received), kOk);
  ASSERT_EQ(received.pictures.size(), 1u);
  EXPECT_TRUE(received.pictures[0].SamePixels(clean_.pictures[0]));
  ExpectEncodesAsBefore(encoder);
}

TEST_F(BadInputTest, ProcessBeforeInitFailsAndTheHandleStillConfigures) {
  Encoder encoder;
  Decoder decoder;
  EXPECT_EQ(encoder.Encode(picture_.Frame(1), &qo_reliability::StorePacket, nullptr),
            kEncodeFailed);
  EXPECT_EQ(decoder.Decode(rows_[0].Record(), &qo_reliability::StorePicture, nullptr),
            kDecodeFailed);
  EXPECT_THAT(g_messages, IsEmpty());
  ASSERT_EQ(encoder.Init(good_), kOk);
  ASSERT_EQ(decoder.Init(good_), kOk);
  ExpectEncodesAsBefore(encoder);
  ExpectDecodesAsBefore(decoder, 7);
}

// Every parameter the encoder adapter refuses, each tried on a configured
// handle: a refusal of the adapter's own checks keeps the codec (and logs the
// listed message), one of the codec drops it silently.
TEST_F(BadInputTest, EncoderInitRefusals) {
  struct Case {
    const char* name;
    std::function<void(_OruVideoCodecParam&)> change;
    int line;  // message expected, 0 for none
    bool keeps_codec;
  };
  const auto size = [](uint32_t w, uint32_t h) {
    return [w, h](_OruVideoCodecParam& p) { p.width = w, p.height = h; };
  };
  const Case cases[] = {
      {"codec code 0", [](auto& p) { p.fourcc = 0; }, 0, true},
      {"codec code in memory order", [](auto& p) { p.fourcc = 0x63766F71u; }, 0, true},
      {"pixel format 0", [](auto& p) { p.pixelFormat = 0; }, 48, true},
      {"pixel format 1234", [](auto& p) { p.pixelFormat = 0x31323334u; }, 48, true},
      {"width 0", size(0, 64), 53, true},
      {"width 1", size(1, 64), 53, true},
      {"width 16", size(16, 64), 53, true},
      {"height 0", size(1920, 0), 53, true},
      {"height 1", size(1920, 1), 53, true},
      {"height 8", size(1920, 8), 53, true},
      {"width 17", size(17, 64), 58, true},
      {"width 2^31-1", size(0x7FFFFFFFu, 64), 58, true},
      {"width 2^32-1", size(0xFFFFFFFFu, 64), 58, true},
      {"height 1073", size(1920, 1073), 58, true},
      {"frame rate 0/1", [](auto& p) { p.frameRateNum = 0; }, 63, true},
      {"frame rate 25/0", [](auto& p) { p.frameRateDen = 0; }, 63, true},
      // Frame targets past what the output buffer holds, also when the
      // picture could never fill it.
      {"8,388,800 bytes a frame", [](auto& p) { p.bitrateKbps = 2013312, p.frameRateNum = 30; }, 65,
       true},
      // 0xFFFFFFFF x 125 wraps to 4,294,967,171: 171,798,686 bytes at 25/1.
      {"bit rate 2^32-1", [](auto& p) { p.bitrateKbps = 0xFFFFFFFFu; }, 65, true},
      // Rows that would not fit the output buffer even at the coarsest
      // quantiser: 95 rows of 512 groups of 174 bytes.
      {"65536 x 1520", size(65536, 1520), 76, true},
      {"width 2^31-16", size(0x7FFFFFF0u, 64), 76, true},
      {"height 2^31-1", size(1920, 0x7FFFFFFFu), 76, true},
      {"height 2^28", size(1920, 0x10000000u), 76, true},
      // Past the adapter's checks: the codec refuses, the handle is left
      // without a codec.
      {"width 2^31", size(0x80000000u, 64), 0, false},
      {"width 2^32-16", size(0xFFFFFFF0u, 64), 0, false},
      {"height 2^32-1", size(1920, 0xFFFFFFFFu), 0, false},
      {"interlaced 1280", [](auto& p) { p.width = 1280, p.scanMode = 1; }, 0, false},
      {"interlaced 1920x16", [](auto& p) { p.height = 16, p.scanMode = 1; }, 0, false},
      {"10-bit 1280", [](auto& p) { p.width = 1280, p.pixelFormat = QO_FOURCC_P10L; }, 0, false},
      {"10-bit 1920 at 0 kbit/s",
       [](auto& p) { p.bitrateKbps = 0, p.pixelFormat = QO_FOURCC_P10L; }, 0, false},
      // 17179870 kbit/s at 1/1 is 2,147,483,750 bytes: negative in the
      // codec's signed target, which a 10-bit encoder refuses.
      {"10-bit 1920, target past 2^31",
       [](auto& p) {
         p.bitrateKbps = 17179870, p.frameRateNum = 1, p.frameRateDen = 1,
         p.pixelFormat = QO_FOURCC_P10B;
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder encoder;
    ASSERT_EQ(encoder.Init(good_), kOk);
    g_messages.clear();
    _OruVideoCodecParam param = good_;
    c.change(param);
    EXPECT_EQ(encoder.Init(param), kInitFailed);
    if (c.line == 0) {
      EXPECT_THAT(g_messages, IsEmpty());
    } else {
      ASSERT_EQ(g_messages.size(), 1u);
      EXPECT_EQ(g_messages[0].rfind("#QoCodec ", 0), 0u) << g_messages[0];
      EXPECT_EQ(MessageLine(g_messages[0]), c.line) << g_messages[0];
    }
    if (c.keeps_codec) {
      ExpectEncodesAsBefore(encoder);
    } else {
      EXPECT_EQ(encoder.Encode(picture_.Frame(1), &qo_reliability::StorePacket, nullptr),
                kEncodeFailed);
    }
  }
}

// Bit rates and frame rates whose byte target wraps in 32 bits, and the
// smallest sizes the adapter takes: accepted, and every frame codes in full.
TEST_F(BadInputTest, WrappingRatesAndSmallestSizesStillCode) {
  struct Case {
    const char* name;
    _OruVideoCodecParam param;
  };
  const Case cases[] = {
      // 34,400,000 x 125 wraps to 5,032,704.
      {"bit rate 34,400,000", Param(1920, 64, QO_FOURCC_422P, false, 34400000)},
      // 2,147,483,750 bytes: a negative target, kept by an 8-bit encoder.
      {"target past 2^31", Param(1920, 64, QO_FOURCC_422P, false, 17179870, 1, 1)},
      // 1,500,000 / 25 x (2^32 - 1) wraps to a negative target.
      {"frame rate 25/(2^32-1)", Param(1920, 64, QO_FOURCC_422P, false, 12000, 25, 0xFFFFFFFFu)},
      // A target of 0: 500,000 bytes at 1920, kept as 0 at other widths.
      {"frame rate (2^32-1)/1", Param(1920, 64, QO_FOURCC_422P, false, 12000, 0xFFFFFFFFu, 1)},
      {"0 kbit/s at 1280", Param(1280, 64, QO_FOURCC_422P, false, 0)},
      {"32 x 9", Param(32, 9, QO_FOURCC_422P, false, 100)},
      {"10-bit 1920 x 9", Param(1920, 9, QO_FOURCC_P10L, false, 1000)},
      {"interlaced 1920 x 32", Param(1920, 32, QO_FOURCC_422P, true, 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ten_bit = c.param.pixelFormat == QO_FOURCC_P10L;
    const int rows =
        c.param.scanMode == 1 ? 2 * ((c.param.height + 15) / 16 / 2) : (c.param.height + 15) / 16;
    Encoder encoder;
    Decoder decoder;
    ASSERT_EQ(encoder.Init(c.param), kOk);
    ASSERT_EQ(decoder.Init(c.param), kOk);
    qo_test::TestPicture picture =
        qo_test::MakePicture(qo_test::PictureKind::Detailed, static_cast<int>(c.param.width),
                             static_cast<int>(c.param.height), ten_bit);
    std::vector<Packet> packets;
    Received received{
        static_cast<int>(c.param.width), static_cast<int>(c.param.height), ten_bit, {}};
    for (uint64_t f = 1; f <= 2; ++f) {
      packets.clear();
      ASSERT_EQ(encoder.Encode(picture.Frame(f), &qo_reliability::StorePacket, &packets), kOk);
      ASSERT_EQ(packets.size(), static_cast<size_t>(rows));
      for (const Packet& p : packets)
        ASSERT_EQ(decoder.Decode(p.Record(), &qo_reliability::StorePicture, &received), kOk);
    }
    EXPECT_EQ(received.pictures.size(), 2u);
  }
  EXPECT_THAT(g_messages, IsEmpty());
}

// The largest frame target init takes, on the largest pictures and the
// hardest content (noise): the rate control's overshoot on the first frames
// is held within the output buffer, and every row is delivered.
TEST_F(BadInputTest, LargestFrameTargetFitsTheBuffer) {
  for (const bool ten_bit : {false, true}) {
    SCOPED_TRACE(ten_bit ? "10-bit" : "8-bit");
    constexpr int kW = 3840;
    constexpr int kH = 2160;
    qo_test::TestPicture noise(kW, kH, ten_bit);
    std::mt19937 rng(7);
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < noise.Plane(p).width; ++x)
          noise.SetSample(p, x, y,
                          static_cast<int>(rng() % static_cast<uint32_t>(noise.MaxValue() + 1)));
    // 1,048,575 x 125 / 125 x 8 = 8,388,600 bytes.
    Encoder encoder;
    ASSERT_EQ(encoder.Init(Param(kW, kH, noise.PixelFormat(), false, 1048575, 125, 8)), kOk);
    for (uint64_t f = 1; f <= 2; ++f) {
      std::vector<Packet> packets;
      ASSERT_EQ(encoder.Encode(noise.Frame(f), &qo_reliability::StorePacket, &packets), kOk);
      EXPECT_EQ(packets.size(), 135u);
    }
  }
  EXPECT_THAT(g_messages, IsEmpty());
}

// Frames a configured encoder refuses, each with the message that says why:
// the format checks with messages 107 and 114, the codec's checks with 127
// (the codec's -2); the handle then codes as before.
TEST_F(BadInputTest, EncoderFrameRefusals) {
  struct Case {
    const char* name;
    std::function<void(_OruVideoImageFrame&)> change;
    const char* message;  // the text before the source suffix
    int line;
  };
  const char* const codec_refusal = "#QoCodec The Qo encode failed -2.";
  const Case cases[] = {
      {"p10l frame", [](auto& f) { f.pixelFormat = QO_FOURCC_P10L; },
       "#QoCodec DN frame pixel format 1882271852 differs from the init format 875704944.", 107},
      {"p10b frame", [](auto& f) { f.pixelFormat = QO_FOURCC_P10B; },
       "#QoCodec DN frame pixel format 1882271842 differs from the init format 875704944.", 107},
      {"format 0", [](auto& f) { f.pixelFormat = 0; },
       "#QoCodec DN frame pixel format 0 differs from the init format 875704944.", 107},
      {"format 1234", [](auto& f) { f.pixelFormat = 0x31323334u; },
       "#QoCodec DN frame pixel format 825373492 differs from the init format 875704944.", 107},
      {"null Y", [](auto& f) { f.plane[0] = nullptr; }, codec_refusal, 127},
      {"null Cb", [](auto& f) { f.plane[1] = nullptr; }, codec_refusal, 127},
      {"null Cr", [](auto& f) { f.plane[2] = nullptr; }, codec_refusal, 127},
      {"negative Y stride", [](auto& f) { f.stride[0] = -f.stride[0]; }, codec_refusal, 127},
      {"negative Cr stride", [](auto& f) { f.stride[2] = -1; }, codec_refusal, 127},
      {"Y stride 0", [](auto& f) { f.stride[0] = 0; }, codec_refusal, 127},
      {"Y stride one short", [](auto& f) { f.stride[0] = kWidth - 1; }, codec_refusal, 127},
      {"Cb stride one short", [](auto& f) { f.stride[1] = kWidth / 2 - 1; }, codec_refusal, 127},
      {"Cr stride INT32_MIN", [](auto& f) { f.stride[2] = INT32_MIN; }, codec_refusal, 127},
  };
  Encoder encoder;
  Encoder twin;
  ASSERT_EQ(encoder.Init(good_), kOk);
  ASSERT_EQ(twin.Init(good_), kOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_messages.clear();
    _OruVideoImageFrame frame = picture_.Frame(1);
    c.change(frame);
    std::vector<Packet> packets;
    EXPECT_EQ(encoder.Encode(frame, &qo_reliability::StorePacket, &packets), kEncodeFailed);
    EXPECT_THAT(packets, IsEmpty());
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].rfind(std::string(c.message) + "\n>", 0), 0u) << g_messages[0];
    EXPECT_EQ(MessageLine(g_messages[0]), c.line);
    ExpectEncodesAsBefore(encoder, twin);
  }

  // 8-bit frames to a 10-bit encoder, and every frame to a p10b encoder: a
  // frame of the p10b encoder's own format has no sample format (114).
  Encoder ten_bit;
  ASSERT_EQ(ten_bit.Init(Param(kWidth, kHeight, QO_FOURCC_P10L, false, 20000)), kOk);
  Encoder p10b;
  ASSERT_EQ(p10b.Init(Param(kWidth, kHeight, QO_FOURCC_P10B, false, 20000)), kOk);
  for (const uint32_t format : {QO_FOURCC_422P, QO_FOURCC_P10L, QO_FOURCC_P10B}) {
    SCOPED_TRACE(format);
    _OruVideoImageFrame frame = picture_.Frame(1);
    frame.pixelFormat = format;
    if (format != QO_FOURCC_P10L) {
      g_messages.clear();
      EXPECT_EQ(ten_bit.Encode(frame, &qo_reliability::StorePacket, nullptr), kEncodeFailed);
      ASSERT_EQ(g_messages.size(), 1u);
      EXPECT_EQ(MessageLine(g_messages[0]), 107) << g_messages[0];
    }
    g_messages.clear();
    EXPECT_EQ(p10b.Encode(frame, &qo_reliability::StorePacket, nullptr), kEncodeFailed);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(MessageLine(g_messages[0]), format == QO_FOURCC_P10B ? 114 : 107) << g_messages[0];
  }
}

// A frame header at or above the init size: the codec codes its init size
// from the planes, and only totalSlices follows the header.
TEST_F(BadInputTest, FrameHeaderSizesDoNotReachTheCodec) {
  Encoder encoder;
  Encoder twin;
  ASSERT_EQ(encoder.Init(good_), kOk);
  ASSERT_EQ(twin.Init(good_), kOk);
  for (const uint32_t value : {static_cast<uint32_t>(kWidth), 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(value);
    _OruVideoImageFrame frame = picture_.Frame(1);
    frame.info.width = value;
    frame.info.height = value;
    std::vector<Packet> packets;
    std::vector<Packet> expected;
    ASSERT_EQ(encoder.Encode(frame, &qo_reliability::StorePacket, &packets), kOk);
    ASSERT_EQ(twin.Encode(picture_.Frame(1), &qo_reliability::StorePacket, &expected), kOk);
    ASSERT_EQ(packets.size(), expected.size());
    for (size_t k = 0; k < packets.size(); ++k) {
      EXPECT_EQ(packets[k].payload, expected[k].payload);
      EXPECT_EQ(packets[k].record.totalSlices, static_cast<uint16_t>((value + 15u) >> 4));
      EXPECT_EQ(packets[k].record.info.width, value);
    }
  }
}

// A frame whose header is below the init size says its planes hold less
// than the codec reads: refused as the codec's -2 before a byte of them is
// read (the planes here hold exactly what the header says), and the handle
// codes on as before.
TEST_F(BadInputTest, FramesSmallerThanTheInitSizeAreRefusedUnread) {
  struct Case {
    int width;
    int height;
  };
  const Case cases[] = {{kWidth, kHeight - 16},
                        {kWidth, kHeight - 1},
                        {kWidth - 16, kHeight},
                        {kWidth - 16, kHeight - 16},
                        {16, 16},
                        {0, 0}};
  Encoder encoder;
  Encoder twin;
  ASSERT_EQ(encoder.Init(good_), kOk);
  ASSERT_EQ(twin.Init(good_), kOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    g_messages.clear();
    std::vector<uint8_t> planes[3];
    _OruVideoImageFrame frame = picture_.Frame(1);
    frame.info.width = static_cast<uint32_t>(c.width);
    frame.info.height = static_cast<uint32_t>(c.height);
    for (int p = 0; p < 3; ++p) {
      const int row = p == 0 ? c.width : c.width / 2;
      planes[p].assign(static_cast<size_t>(row) * static_cast<size_t>(c.height) + 1, 0x80);
      frame.plane[p] = planes[p].data();
      frame.stride[p] = p == 0 ? kWidth : kWidth / 2;  // what the init size needs
    }
    std::vector<Packet> packets;
    EXPECT_EQ(encoder.Encode(frame, &qo_reliability::StorePacket, &packets), kEncodeFailed);
    EXPECT_THAT(packets, IsEmpty());
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].rfind("#QoCodec The Qo encode failed -2.\n>", 0), 0u) << g_messages[0];
    EXPECT_EQ(MessageLine(g_messages[0]), 127);
    ExpectEncodesAsBefore(encoder, twin);
  }
}

// Sizes the decoder adapter passes on unchecked: the decoder takes what it
// can decode and refuses, silently, what it cannot.
TEST_F(BadInputTest, DecoderInitSizes) {
  struct Case {
    uint32_t width;
    uint32_t height;
    bool interlaced;
    OruVideoResult result;
  };
  const Case cases[] = {
      {0, 64, false, kInitFailed},
      {1, 32, false, kOk},
      {0x7FFFFFFFu, 64, false, kInitFailed},
      {0xFFFFFFFFu, 64, false, kInitFailed},
      {0x80000000u, 64, false, kInitFailed},
      {1920, 0, false, kInitFailed},
      {1920, 1, false, kOk},
      {1920, 0x7FFFFFFFu, false, kInitFailed},
      {1920, 0xFFFFFFFFu, false, kInitFailed},
      {1920, 16, true, kInitFailed},
      {1920, 0xFFFFFFFFu, true, kInitFailed},
      {1920, 32, true, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                 (c.interlaced ? "i" : "p"));
    Decoder decoder;
    ASSERT_EQ(decoder.Init(good_), kOk);
    EXPECT_EQ(decoder.Init(Param(c.width, c.height, QO_FOURCC_422P, c.interlaced)), c.result);
    if (c.result != kOk) {
      // Left without a codec.
      EXPECT_EQ(decoder.Decode(rows_[0].Record(), nullptr, nullptr), kDecodeFailed);
      continue;
    }
    // Whatever bytes its rows hold, a frame of the accepted size is delivered.
    const int rows = c.interlaced ? 2 * static_cast<int>((c.height + 15) / 16 / 2)
                                  : static_cast<int>((c.height + 15) / 16);
    Received received{static_cast<int>(c.width), static_cast<int>(c.height), false, {}};
    for (int k = 0; k < rows; ++k) {
      _OruVideoEncodedPacket packet = rows_[static_cast<size_t>(k % kRows)].Record();
      packet.firstSlice = static_cast<uint16_t>(k);
      packet.info.frameId = 3;
      ASSERT_EQ(decoder.Decode(packet, &qo_reliability::StorePicture, &received), kOk);
    }
    EXPECT_EQ(received.pictures.size(), 1u);
  }
  EXPECT_THAT(g_messages, IsEmpty());
}

// Packet sizes past the codec's int32 size are refused by the adapter, the
// rest of their frame ignored; sizes that fit int32 but not the codec's
// buffer are refused by the codec, which refuses the rest of the frame too.
// Neither reads a byte of the payload, and the next frame decodes.
TEST_F(BadInputTest, PacketSizesThatDoNotFit) {
  struct Case {
    const char* name;
    uint64_t extra;  // added to the true size of row 1
    bool replace;    // size = extra instead
    bool null_data;
    OruVideoResult later_rows;  // what the frame's rows after row 1 return
  };
  const Case cases[] = {
      {"2^32 + size", uint64_t{1} << 32, false, false, kOk},
      {"2^63 + size", uint64_t{1} << 63, false, false, kOk},
      {"2^31 + size", uint64_t{1} << 31, false, false, kOk},
      {"2^31", uint64_t{1} << 31, true, false, kOk},
      {"2^64 - 1", ~uint64_t{0}, true, false, kOk},
      {"2^32 + 8 MiB", (uint64_t{1} << 32) + 8388608, true, false, kOk},
      {"null data", 0, false, true, kOk},
      {"8 MiB", 8388608, true, false, kDecodeFailed},
      {"2^31 - 1", 0x7FFFFFFF, true, false, kDecodeFailed},
  };
  Decoder decoder;
  ASSERT_EQ(decoder.Init(good_), kOk);
  uint64_t frame_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received received{kWidth, kHeight, false, {}};
    ++frame_id;
    for (int k = 0; k < kRows; ++k) {
      _OruVideoEncodedPacket packet = rows_[static_cast<size_t>(k)].Record();
      packet.info.frameId = frame_id;
      OruVideoResult expected = kOk;
      if (k == 1) {
        packet.size = c.replace ? c.extra : packet.size + c.extra;
        if (c.null_data) packet.data = nullptr;
        expected = kDecodeFailed;
      } else if (k > 1) {
        expected = c.later_rows;
      }
      EXPECT_EQ(decoder.Decode(packet, &qo_reliability::StorePicture, &received), expected)
          << "row " << k;
    }
    EXPECT_THAT(received.pictures, IsEmpty());
    // The next frame decodes as if nothing had happened.
    ExpectDecodesAsBefore(decoder, ++frame_id);
  }
  // The codec reports refused rows on its own logger, not to the host.
  EXPECT_THAT(g_messages, IsEmpty());
}

}  // namespace
