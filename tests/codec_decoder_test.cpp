// The decoder's frame pipeline: Init's geometry and worker rules, the index,
// order and size checks with their messages, the frame buffer's offset, row
// placement in frames and fields, delivery, targets, Reset, and decoders that
// were never initialised.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DNXHDDecoder.h"
#include "bit_depth.h"
#include "host_log.h"
#include "logger.h"
#include "process_utils.h"

namespace {

// ---------------------------------------------------------------------------
// Valid rows of flat blocks: every block of the row at one DC level, no AC
// levels. The first block of each component codes the difference from the
// row's start predictor, every other block DC size 0.
class Bits {
 public:
  // Appends the low n bits of value, most significant first, opening a new zero byte whenever the
  // bit count reaches a byte boundary. Put(4, 11) on an empty writer gives 0x00 0x80 with 11 bits
  // counted, so the next Put continues inside the second byte. With n = 0 nothing is written,
  // which the DC coding in FlatRow relies on for a zero difference.
  void Put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (count_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
      ++count_;
    }
  }
  // Pads with zero bits up to the next byte boundary and adds nothing when already on one. FlatRow
  // needs this before it measures a group, because group sizes are counted in whole bytes.
  void Align() {
    if (count_ % 8) Put(0, 8 - static_cast<int>(count_ % 8));
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

// Builds one coded row as groups of up to eight macroblocks, each group behind a two-byte size.
// The predictors are set once per row and carry over from group to group, so after the first
// macroblock each DC difference is 0. The code tables come from the decoder's own profile, so the
// decoder must have been initialised successfully.
std::vector<uint8_t> FlatRow(const DNXHDDecoder& dec, int32_t sample) {
  const CidProfile& p = *dec.profile;
  const int32_t dc = 8 * sample;  // reconstructs `sample` exactly
  const int32_t start = DcPredictorReset(dec.ten_bit);
  int32_t pred[3] = {start, start, start};
  Bits out;
  // The division rounds up: 1920 samples give 120 macroblocks and 15 groups, 1280 give 80 and 10.
  // The inner loop always writes eight macroblocks.
  for (int32_t g = 0; g < (dec.mb_cols + 7) / 8; ++g) {
    const size_t first = out.Bytes().size();
    // Holds the place of the group's size, which is known once the group is written and is patched
    // in below.
    out.Put(0, 16);
    for (int32_t k = 0; k < 8; ++k) {
      out.Put(4, 11);
      out.Put(0, 1);
      for (int32_t n = 0; n < 8; ++n) {
        // Maps the eight blocks to components: 0, 1, 4 and 5 are luma, 2 and 6 the first chroma
        // plane, 3 and 7 the second.
        const int32_t c = (n & 2) ? 1 + (n & 1) : 0;
        const int32_t d = dc - pred[c];
        pred[c] = dc;
        // Ends up as the number of bits in |d|, and as 0 when d is 0. For sample 100 and a start
        // predictor of 1024, d = 800 - 1024 = -224, which takes 8 bits.
        int bits = 0;
        while ((std::abs(d) >> bits) != 0) ++bits;
        out.Put(p.dc_codes[bits], p.dc_lengths[bits]);
        if (d > 0) out.Put(static_cast<uint32_t>(d), bits);
        // A negative difference is stored offset by 2^bits - 1, so its top bit is 0 while a
        // positive one starts with 1. In the example above, -224 + 256 - 1 = 31 is written in 8
        // bits.
        if (d < 0) out.Put(static_cast<uint32_t>(d + (1 << bits) - 1), bits);
        // The end-of-block code directly after the DC leaves every AC coefficient at zero, which
        // is what makes the block flat.
        out.Put(p.ac_codes[p.eob_symbol], p.ac_lengths[p.eob_symbol]);
      }
    }
    out.Align();
    // The size excludes its own two bytes and is stored high byte first.
    const size_t count = out.Bytes().size() - first - 2;
    out.Bytes()[first] = static_cast<uint8_t>(count >> 8);
    out.Bytes()[first + 1] = static_cast<uint8_t>(count);
  }
  return out.Bytes();
}

// The grey level of row index k.
int32_t Grey(int32_t k, bool ten_bit) { return ten_bit ? 40 + (k * 7) % 900 : 10 + (k * 3) % 240; }

// ---------------------------------------------------------------------------
// Messages: the host log callback and the codec logger's sink.
std::vector<std::string> g_host_messages;
// The callback has no user pointer, so messages go to a global list that SetUp empties before each
// test. The text is built from the given length and does not depend on a terminator.
void HostLog(int32_t level, const char* text, int32_t length) {
  EXPECT_EQ(level, 3);
  g_host_messages.emplace_back(text, static_cast<size_t>(length));
}

// Collects the codec logger's lines apart from the host messages, so a test can tell which of the
// two channels a message took.
class SinkCapture : public LogSink {
 public:
  void Write(int level, std::string_view line) override {
    EXPECT_EQ(level, 3);
    lines.emplace_back(line);
  }
  std::vector<std::string> lines;
};

// Keeps both a copy of the delivered structure and the address it came from. The copy holds plane
// pointers, not samples; the address shows whether a caller's own target was handed back.
struct Delivery {
  int calls = 0;
  LowlatencyPicture picture{};
  const LowlatencyPicture* pointer = nullptr;
};

int Deliver(const LowlatencyPicture* picture, void* user) {
  auto* d = static_cast<Delivery*>(user);
  ++d->calls;
  d->picture = *picture;
  d->pointer = picture;
  return 0;
}

// Owns the decoder under test together with both message captures and the delivery record. Tests
// read the decoder's public state directly, so sample checks have to come after the pool has
// finished the rows in question.
class DecoderTest : public testing::Test {
 protected:
  void SetUp() override {
    g_host_messages.clear();
    SetLogging(&HostLog);
    Logger::Instance().SetSink(&sink_);
    Logger::Instance().SetDecorate(false);
  }
  // The host callback, the logger singleton and the processor count outlive a single test, so each
  // is put back here. The sink in particular is a member of this fixture and must not stay
  // registered after it is gone.
  void TearDown() override {
    dec_.reset();  // its workers go before the settings below change
    SetLogging(nullptr);
    Logger::Instance().SetSink(nullptr);
    Logger::Instance().SetDecorate(true);
    qo::SetReportedProcessorCountForTesting(-1);
  }

  // Replaces any earlier decoder and registers the delivery record before Init. A reported
  // processor count has to be set before this call, since Init sizes the worker pool. The delivery
  // record is not cleared here, so a test that calls this in a loop must clear it itself.
  DNXHDDecoder& Make(int32_t width, int32_t height, bool interlaced, bool ten_bit,
                     int32_t threads = 4) {
    dec_ = std::make_unique<DNXHDDecoder>();
    dec_->SetOutputCallback(&Deliver, &delivery_);
    const LowlatencyConfig config{width, height, interlaced, ten_bit, threads, 0, 0};
    EXPECT_EQ(dec_->Init(&config), 1);
    return *dec_;
  }

  // Sends rows `first` to `last` (flat rows, grey by index).
  void SendRows(int32_t first, int32_t last) {
    // Each row's bytes are freed at the end of its iteration, possibly before a worker has decoded
    // them. That works because DecodeSliceWithIdx keeps the bytes in the decoder's frame buffer. A
    // failed ASSERT leaves this helper but not the calling test.
    for (int32_t k = first; k <= last; ++k) {
      const std::vector<uint8_t> row = FlatRow(*dec_, Grey(k, dec_->ten_bit));
      ASSERT_EQ(dec_->DecodeSliceWithIdx(row.data(), static_cast<int32_t>(row.size()), k), 1);
    }
  }

  // Sample (x, frame line) of plane p of the decoder's own picture.
  int32_t OwnSample(int p, int32_t x, int32_t line) const {
    // The planes lie back to back without padding, and chroma has half the width but the full
    // height. For 1920x1080 at 10 bits the luma stride is 3840 and the chroma stride 1920, so the
    // last plane starts at 3840 * 1080 + 1920 * 1080 = 6220800. Ten-bit samples are read low byte
    // first. Nothing here waits for the workers.
    const DNXHDDecoder& d = *dec_;
    const int32_t b = d.ten_bit ? 2 : 1;
    const int32_t luma = d.width * b;
    const int32_t chroma = d.ten_bit ? d.width : d.width >> 1;
    const uint8_t* plane = d.picture_buffer.get();
    int32_t stride = luma;
    if (p > 0) {
      plane += static_cast<ptrdiff_t>(luma) * d.height +
               (p - 1) * static_cast<ptrdiff_t>(chroma) * d.height;
      stride = chroma;
    }
    const uint8_t* s = plane + static_cast<ptrdiff_t>(line) * stride + x * b;
    return d.ten_bit ? s[0] | (s[1] << 8) : s[0];
  }

  // The row index that covers a frame line, or -1 when no row does.
  int32_t IndexOfLine(int32_t line) const {
    const DNXHDDecoder& d = *dec_;
    if (!d.interlaced) return line / 16;
    const int32_t field = line & 1;
    const int32_t row = (line >> 1) / 16;
    return row < d.mb_rows ? field * d.mb_rows + row : -1;
  }

  std::unique_ptr<DNXHDDecoder> dec_;
  Delivery delivery_;
  SinkCapture sink_;
};

// ---------------------------------------------------------------------------
struct InitCase {
  int32_t width;
  int32_t height;
  bool interlaced;
  bool ten_bit;
  // What Init must return: 1 when it accepts the configuration, -2 when it refuses. The three
  // expectations after it are not looked at for a refused case.
  int result;
  int32_t compression_id;
  int32_t rows;    // R
  int32_t slices;  // S
};

// Adds the parameter through WithParamInterface because DecoderTest already derives from
// testing::Test, which TestWithParam would bring in a second time.
class DecoderInitTest : public DecoderTest, public testing::WithParamInterface<InitCase> {};

TEST_P(DecoderInitTest, GeometryAndTables) {
  const InitCase c = GetParam();
  // Built by hand instead of through Make, which expects Init to succeed.
  dec_ = std::make_unique<DNXHDDecoder>();
  const LowlatencyConfig config{c.width, c.height, c.interlaced, c.ten_bit, 4, 0, 0};
  EXPECT_EQ(dec_->Init(&config), c.result);
  EXPECT_EQ(dec_->initialised, c.result == 1);
  if (c.result != 1) {
    // Nothing to decode with: no workers, every index out of range, and a
    // direct DecodeSlice does nothing.
    EXPECT_EQ(dec_->pool.WorkerCount(), 0);
    const uint8_t row[4] = {};
    // An index out of range still returns 1; the host message is the sign that the row was
    // dropped. DecodeSlice reports the same state with -1.
    EXPECT_EQ(dec_->DecodeSliceWithIdx(row, 4, 0), 1);
    EXPECT_EQ(g_host_messages.size(), 1u);
    EXPECT_EQ(dec_->DecodeSlice(row, 4, nullptr), -1);
    return;
  }
  EXPECT_EQ(dec_->profile->compression_id, c.compression_id);
  EXPECT_EQ(dec_->mb_rows, c.rows);
  EXPECT_EQ(dec_->slices_per_frame, c.slices);
  EXPECT_EQ(dec_->mb_cols, c.width / 16);
  // Row 0 is expected next, since the order check looks for the previous index plus one.
  EXPECT_EQ(dec_->pre_slice_idx, -1);
  EXPECT_EQ(dec_->qscale_table.size(), 64u);
  EXPECT_NE(dec_->picture_buffer, nullptr);
  EXPECT_NE(dec_->frame_buffer, nullptr);
  EXPECT_EQ(dec_->ac_vlc.vlc.root_bits, 9);
  EXPECT_EQ(dec_->dc_vlc.vlc.root_bits, 7);
  EXPECT_EQ(dec_->run_vlc.vlc.root_bits, 9);
}

// Rows are 16 lines high and a partial last row counts: 1080 progressive lines need 68 rows, while
// 540 lines per field need 34 and so 68 slices per frame.
INSTANTIATE_TEST_SUITE_P(
    Configs, DecoderInitTest,
    testing::Values(InitCase{1920, 1080, true, false, 1, 1242, 34, 68},
                    InitCase{1920, 1080, true, true, 1, 1241, 34, 68},
                    InitCase{1920, 1080, false, true, 1, 1235, 68, 68},
                    InitCase{3840, 2160, false, false, 1, 1237, 135, 135},
                    InitCase{1280, 720, false, false, 1, 1273, 45, 45},
                    InitCase{1920, 1088, true, false, 1, 1242, 34, 68},
                    InitCase{1920, 576, true, true, 1, 1241, 18, 36},
                    // Interlaced heights whose rows leave lines out are refused.
                    InitCase{1920, 1090, true, false, -2, 0, 0, 0},
                    InitCase{1920, 720, true, false, -2, 0, 0, 0},
                    InitCase{1920, 1081, true, false, -2, 0, 0, 0},
                    InitCase{1280, 720, true, false, -2, 0, 0, 0},
                    InitCase{1280, 720, false, true, -2, 0, 0, 0},
                    InitCase{0, 720, false, false, -2, 0, 0, 0},
                    InitCase{-16, 720, false, false, -2, 0, 0, 0},
                    InitCase{1920, 0, false, false, -2, 0, 0, 0},
                    InitCase{1920, -1080, true, false, -2, 0, 0, 0},
                    InitCase{1920, 16, true, false, -2, 0, 0, 0},  // no row per field
                    InitCase{40000, 40000, false, false, -2, 0, 0, 0}),
    [](const testing::TestParamInfo<InitCase>& info) {
      // Test names may hold letters, digits and underscores, so a minus sign becomes "m": -16x720
      // turns into m16x720p8.
      const InitCase& c = info.param;
      return (c.width < 0 ? "m" + std::to_string(-c.width) : std::to_string(c.width)) + "x" +
             (c.height < 0 ? "m" + std::to_string(-c.height) : std::to_string(c.height)) +
             (c.interlaced ? "i" : "p") + (c.ten_bit ? "10" : "8");
    });

TEST_F(DecoderTest, WorkerCount) {
  struct Case {
    int reported;
    int requested;
    int workers;
  };
  // A reported count of 0 or 1 gives one worker. A request above the reported count is cut to it
  // (3 reported, 4 asked, 3 made), and a request of 0 or less becomes 2.
  for (const Case& c : {Case{0, 4, 1}, Case{1, 4, 1}, Case{3, 4, 3}, Case{16, 4, 4}, Case{16, 0, 2},
                        Case{16, -5, 2}, Case{16, 9, 9}}) {
    qo::SetReportedProcessorCountForTesting(c.reported);
    Make(1280, 720, false, false, c.requested);
    EXPECT_EQ(dec_->pool.WorkerCount(), c.workers) << c.reported << " " << c.requested;
    // One worker is enough to decode a frame.
    SendRows(0, dec_->slices_per_frame - 1);
    EXPECT_EQ(delivery_.calls, 1);
    // The next decoder reports into the same record, so the call count must start from 0 again.
    delivery_ = {};
  }
}

// ---------------------------------------------------------------------------
struct FrameCase {
  int32_t width;
  int32_t height;
  bool interlaced;
  bool ten_bit;
};

class DecoderFrameTest : public DecoderTest, public testing::WithParamInterface<FrameCase> {};

TEST_P(DecoderFrameTest, PlacesEveryRowAndDeliversTheOwnPictureAtTheLastIndex) {
  const FrameCase c = GetParam();
  DNXHDDecoder& dec = Make(c.width, c.height, c.interlaced, c.ten_bit);
  const int32_t last = dec.slices_per_frame - 1;
  // The second pass shows that delivering a frame puts the order check and the buffer offset back
  // to the start of a frame.
  for (int frame = 0; frame < 2; ++frame) {
    SendRows(0, last - 1);
    EXPECT_EQ(delivery_.calls, frame);
    // Rows are gathered in the frame buffer, so the offset has moved by now; the last index brings
    // it back to 0.
    EXPECT_GT(dec.frame_buffer_offset, 0);
    SendRows(last, last);
    EXPECT_EQ(delivery_.calls, frame + 1);
    EXPECT_EQ(dec.frame_buffer_offset, 0);
  }
  EXPECT_TRUE(g_host_messages.empty());
  EXPECT_TRUE(sink_.lines.empty());  // an in-order stream logs nothing

  const int32_t b = c.ten_bit ? 2 : 1;
  const LowlatencyPicture& pic = delivery_.picture;
  EXPECT_EQ(pic.y, dec.picture_buffer.get());
  // The delivered planes must be the same back-to-back layout that OwnSample assumes. At 1920x1080
  // and 8 bits, cb starts 2073600 bytes in and cr another 1036800 bytes on.
  EXPECT_EQ(pic.cb, pic.y + static_cast<ptrdiff_t>(c.width) * b * c.height);
  EXPECT_EQ(pic.cr, pic.cb + static_cast<ptrdiff_t>(c.width / 2) * b * c.height);
  EXPECT_EQ(pic.y_stride, c.width * b);
  EXPECT_EQ(pic.cb_stride, c.width / 2 * b);
  EXPECT_EQ(pic.cr_stride, c.width / 2 * b);
  EXPECT_EQ(pic.width, c.width);
  EXPECT_EQ(pic.height, c.height);
  EXPECT_EQ(pic.format, c.ten_bit ? 1 : 0);

  for (int32_t line = 0; line < c.height; ++line) {
    const int32_t k = IndexOfLine(line);
    const int32_t expected = k < 0 ? 0 : Grey(k, c.ten_bit);  // uncoded lines stay 0
    // The first and last columns and the end of the left half would show a row that starts late,
    // stops early or spills over the stride.
    for (const int32_t x : {0, c.width / 2 - 1, c.width - 1})
      ASSERT_EQ(OwnSample(0, x, line), expected) << "line " << line << " x " << x;
    for (const int32_t x : {0, c.width / 2 - 1}) {
      ASSERT_EQ(OwnSample(1, x, line), expected) << "line " << line << " x " << x;
      ASSERT_EQ(OwnSample(2, x, line), expected) << "line " << line << " x " << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, DecoderFrameTest,
    testing::Values(FrameCase{1920, 1080, true, false}, FrameCase{1920, 1080, false, true},
                    FrameCase{3840, 2160, false, false}, FrameCase{1280, 720, false, false},
                    FrameCase{1920, 1088, true, false}, FrameCase{1920, 576, true, true}),
    [](const testing::TestParamInfo<FrameCase>& info) {
      const FrameCase& c = info.param;
      return std::to_string(c.width) + "x" + std::to_string(c.height) + (c.interlaced ? "i" : "p") +
             (c.ten_bit ? "10" : "8");
    });

// ---------------------------------------------------------------------------
TEST_F(DecoderTest, IndexOutOfRangeIsLoggedToTheHostAndChangesNothing) {
  DNXHDDecoder& dec = Make(1920, 1080, true, false);
  SendRows(0, 2);
  const int32_t offset = dec.frame_buffer_offset;
  const std::vector<uint8_t> row = FlatRow(dec, 50);
  // 68 is the first index past a 1080-line interlaced frame, and the other two are negative. Order
  // state and offset must stay as row 2 left them, or row 3 below would count as out of order.
  for (const int32_t idx : {68, -1, INT32_MIN}) {
    EXPECT_EQ(dec.DecodeSliceWithIdx(row.data(), static_cast<int32_t>(row.size()), idx), 1);
    EXPECT_EQ(dec.pre_slice_idx, 2);
    EXPECT_EQ(dec.cur_slice_idx, 2);
    EXPECT_EQ(dec.frame_buffer_offset, offset);
  }
  ASSERT_EQ(g_host_messages.size(), 3u);
  const std::string suffix = "DNXHDDecoder.cpp(284, 0)\n";
  const std::string& m = g_host_messages[0];
  // rfind with start position 0 matches at the very beginning or not at all, so this is a prefix
  // test. The text between prefix and suffix is left unchecked.
  EXPECT_EQ(m.rfind("DNXHDDecoder::DecodeSliceWithIdx slice_idx Invalid slice_idx:68\n>", 0), 0u)
      << m;
  EXPECT_EQ(m.substr(m.size() - suffix.size()), suffix) << m;
  EXPECT_NE(g_host_messages[1].find("slice_idx:-1\n>"), std::string::npos);
  EXPECT_TRUE(sink_.lines.empty());
  SendRows(3, 67);  // the stream goes on undisturbed
  EXPECT_EQ(delivery_.calls, 1);
  EXPECT_TRUE(sink_.lines.empty());
}

TEST_F(DecoderTest, DisorderIsLoggedAndTheRowDecodedAtItsIndex) {
  DNXHDDecoder& dec = Make(1280, 720, false, false);
  SendRows(0, 44);  // frame 1: every row in place
  SendRows(0, 2);
  // After row 2 the decoder expects 3, so 5 logs one message and then becomes the new reference.
  // Row 6 is therefore in order again, and the frame is delivered although rows 3 and 4 never
  // came.
  SendRows(5, 5);
  EXPECT_EQ(dec.pre_slice_idx, 5);
  ASSERT_EQ(sink_.lines.size(), 1u);
  const std::string& m = sink_.lines[0];
  EXPECT_EQ(m.rfind("DNXHDDecoder::DecodeSliceWithIdx Disorder pre_slice_idx :2 slice_idx:5\n>", 0),
            0u)
      << m;
  EXPECT_EQ(m.substr(m.size() - 25), "DNXHDDecoder.cpp(292, 0)\n") << m;
  SendRows(6, 44);
  EXPECT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(delivery_.calls, 2);
  EXPECT_EQ(OwnSample(0, 0, 16 * 5), Grey(5, false));
  EXPECT_TRUE(g_host_messages.empty());
}

// A repeated index is out of order too: the copies must not be decoded at the
// same time into the same lines (ThreadSanitizer watches this), and the last
// copy is what the row holds.
TEST_F(DecoderTest, RepeatedIndexIsDecodedOneCopyAfterTheOther) {
  DNXHDDecoder& dec = Make(1920, 1080, false, false);
  SendRows(0, 3);
  // Row 3 was already sent in order, so each of these five copies arrives where 4 is expected and
  // logs one line. Row 4 then follows the last copy without a message.
  for (const int32_t grey : {20, 60, 100, 140, 180}) {
    const std::vector<uint8_t> row = FlatRow(dec, grey);
    ASSERT_EQ(dec.DecodeSliceWithIdx(row.data(), static_cast<int32_t>(row.size()), 3), 1);
  }
  SendRows(4, 67);
  EXPECT_EQ(delivery_.calls, 1);
  EXPECT_EQ(sink_.lines.size(), 5u);
  EXPECT_EQ(OwnSample(0, 0, 16 * 3), 180);
  EXPECT_EQ(OwnSample(2, 959, 16 * 3 + 15), 180);
}

TEST_F(DecoderTest, RowsSkippedKeepWhatThePictureHeld) {
  DNXHDDecoder& dec = Make(1280, 720, false, false);
  SendRows(0, 2);
  SendRows(5, 44);
  EXPECT_EQ(delivery_.calls, 1);
  EXPECT_EQ(OwnSample(0, 100, 16 * 2), Grey(2, false));
  // This is the decoder's first frame, so rows 3 and 4 still hold the zeros the picture began
  // with.
  EXPECT_EQ(OwnSample(0, 100, 16 * 3), 0);  // never written
  EXPECT_EQ(OwnSample(2, 100, 16 * 4 + 15), 0);
  EXPECT_EQ(OwnSample(0, 100, 16 * 5), Grey(5, false));
  EXPECT_EQ(dec.frame_buffer_offset, 0);
}

TEST_F(DecoderTest, LastIndexOutOfOrderEndsTheFrame) {
  DNXHDDecoder& dec = Make(1920, 1080, true, false);
  SendRows(0, 3);
  SendRows(67, 67);
  EXPECT_EQ(delivery_.calls, 1);
  EXPECT_EQ(dec.frame_buffer_offset, 0);
  EXPECT_EQ(OwnSample(0, 0, 2 * 16 * 3), Grey(3, false));
  EXPECT_EQ(OwnSample(0, 0, 2 * 539 + 1), Grey(67, false));  // field 1's last line
  SendRows(0, 67);                                           // expected again from 0
  EXPECT_EQ(delivery_.calls, 2);
  // The jump from 3 to 67 is the single disorder. Index 67 ends the frame whatever came before it,
  // so the restart at 0 is in order.
  EXPECT_EQ(sink_.lines.size(), 1u);
}

TEST_F(DecoderTest, RowThatDoesNotFitIsRefusedUntilTheFrameEnds) {
  DNXHDDecoder& dec = Make(1280, 720, false, false);
  SendRows(0, 1);
  // Placed so that a 608-byte row would end exactly at the limit: 8388000 + 608 = 8388608.
  // Reaching the limit already counts as not fitting.
  dec.frame_buffer_offset = 8388000;
  std::vector<uint8_t> big(608, 0);
  EXPECT_EQ(dec.DecodeSliceWithIdx(big.data(), 608, 2), -2);
  // The refusal moves the offset to the buffer's end, and that position is what makes the rest of
  // the frame's rows fail too.
  EXPECT_EQ(dec.frame_buffer_offset, 8388608);
  ASSERT_EQ(sink_.lines.size(), 1u);
  const std::string& m = sink_.lines[0];
  EXPECT_EQ(m.rfind("DNXHDDecoder::DecodeSliceWithIdx slice size too bigger slice_enc_size:608 "
                    "slice_idx:2\n>",
                    0),
            0u)
      << m;
  EXPECT_EQ(m.substr(m.size() - 25), "DNXHDDecoder.cpp(306, 0)\n") << m;
  // Every later row of the frame is refused too, even an empty one; the
  // frame is not delivered and the offset returns to 0 at its last index.
  const std::vector<uint8_t> row = FlatRow(dec, 90);
  for (int32_t k = 3; k < 45; ++k) {
    EXPECT_EQ(dec.DecodeSliceWithIdx(row.data(), k == 10 ? 0 : static_cast<int32_t>(row.size()), k),
              -2);
    EXPECT_EQ(dec.frame_buffer_offset, k == 44 ? 0 : 8388608);
  }
  EXPECT_EQ(delivery_.calls, 0);
  EXPECT_EQ(OwnSample(0, 0, 16 * 3), 0);  // nothing queued
  // With the offset back at 0 the next frame is accepted in full, so a refusal does not outlast
  // its own frame.
  SendRows(0, 44);
  EXPECT_EQ(delivery_.calls, 1);
  EXPECT_TRUE(g_host_messages.empty());
}

TEST_F(DecoderTest, RowsOfImpossibleSizeAreRefusedWithoutMovingTheOffsetOut) {
  DNXHDDecoder& dec = Make(1280, 720, false, false);
  SendRows(0, 1);
  const int32_t offset = dec.frame_buffer_offset;
  const std::vector<uint8_t> row = FlatRow(dec, 90);
  struct Case {
    const uint8_t* data;
    int32_t size;
    int32_t offset_after;
  };
  // Every refusal ends the frame: the offset goes to the buffer's end.
  for (const Case& c : {Case{row.data(), -1, 8388608}, Case{row.data(), INT32_MIN, 8388608},
                        Case{nullptr, 100, 8388608}, Case{row.data(), INT32_MAX, 8388608}}) {
    EXPECT_EQ(dec.DecodeSliceWithIdx(c.data, c.size, 2), -2) << c.size;
    EXPECT_EQ(dec.frame_buffer_offset, c.offset_after) << c.size;
    // Undoes the refusal, so that the next case again arrives as row 2 after row 1. Otherwise it
    // would fail because of the offset alone, whatever its size or pointer.
    dec.frame_buffer_offset = offset;
    dec.pre_slice_idx = 1;
  }
  // Gives a row queued by mistake time to be decoded, so the zero found below is conclusive.
  dec.pool.WaitIdle();
  EXPECT_EQ(OwnSample(0, 0, 16 * 2), 0);  // nothing was queued
  EXPECT_EQ(sink_.lines.size(), 4u);
  // An empty row is a row: queued, decoded from zero bits, warned about.
  testing::internal::CaptureStdout();
  // A null pointer is accepted together with size 0, while the same pointer with size 100 was
  // refused above.
  EXPECT_EQ(dec.DecodeSliceWithIdx(nullptr, 0, 2), 1);
  // The warning is printed by a worker, so the pool must be idle before the captured output is
  // read.
  dec.pool.WaitIdle();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "decode slice warning!\n");
}

// A task that holds the only worker until released.
struct Blocker {
  std::promise<void> started;
  std::promise<void> release;
  // Set as the task's last step. A test that finds it true right after a call knows that the call
  // waited for the running task. It is atomic because the worker writes it and the test thread
  // reads it.
  std::atomic<bool> done{false};
  // Returns once the task runs, so that it is running, not queued.
  void Hold(ThreadPool& pool) {
    // A std::future can be moved but not copied; the shared form lets the task be copied. The task
    // also captures this, so the Blocker must live until the task has finished.
    auto gate = release.get_future().share();
    pool.Enqueue([this, gate] {
      started.set_value();
      gate.wait();
      done = true;
    });
    started.get_future().wait();
  }
  // The delay lets the call under test begin waiting first; a call that returned early would find
  // done still false. The caller must join the thread, and may call this once per Blocker, since a
  // promise can be fulfilled a single time.
  std::thread ReleaseLater() {
    return std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      release.set_value();
    });
  }
};

TEST_F(DecoderTest, RefusedLastRowWaitsBeforeTheBufferIsReused) {
  // One reported processor means one worker, so the blocker stops all decoding and the rows sent
  // next stay queued.
  qo::SetReportedProcessorCountForTesting(1);
  DNXHDDecoder& dec = Make(1280, 720, false, false);
  Blocker blocker;
  blocker.Hold(dec.pool);
  SendRows(0, 43);  // queued behind the blocker, reading the frame buffer
  std::vector<uint8_t> big(8388608, 0);
  // Started before the decode call because that call blocks this thread until the worker is free,
  // and nobody else would open the gate.
  std::thread releaser = blocker.ReleaseLater();
  // The size alone fills the whole buffer, so it cannot fit. As 44 is the last index, the offset
  // goes back to 0, and rows of the next frame would overwrite bytes still being read if the call
  // did not wait first.
  EXPECT_EQ(dec.DecodeSliceWithIdx(big.data(), 8388608, 44), -2);
  // The call returned only once the frame's rows were decoded.
  EXPECT_TRUE(blocker.done);
  EXPECT_EQ(OwnSample(0, 0, 16 * 43), Grey(43, false));
  EXPECT_EQ(dec.frame_buffer_offset, 0);
  EXPECT_EQ(delivery_.calls, 0);
  releaser.join();
}

TEST_F(DecoderTest, ResetDropsQueuedRowsAndWaitsForRunningOnes) {
  qo::SetReportedProcessorCountForTesting(1);
  DNXHDDecoder& dec = Make(1280, 720, false, false);
  Blocker blocker;
  blocker.Hold(dec.pool);
  SendRows(0, 9);
  std::thread releaser = blocker.ReleaseLater();
  dec.Reset();
  EXPECT_TRUE(blocker.done);
  // Rows that wrongly survived Reset would be decoded during this wait and show up as grey in the
  // loop below.
  dec.pool.WaitIdle();
  for (int32_t k = 0; k < 10; ++k) EXPECT_EQ(OwnSample(0, 0, 16 * k), 0) << k;  // never decoded
  EXPECT_EQ(dec.cur_slice_idx, 0);
  EXPECT_EQ(dec.pre_slice_idx, -1);
  EXPECT_EQ(dec.frame_buffer_offset, 0);
  SendRows(0, 44);  // a new frame from row 0, without a disorder message
  EXPECT_EQ(delivery_.calls, 1);
  EXPECT_TRUE(sink_.lines.empty());
  releaser.join();
}

TEST_F(DecoderTest, RowSizeThatDiffersFromItsGroupsIsWarnedAndPlaced) {
  DNXHDDecoder& dec = Make(1280, 720, false, false);
  std::vector<uint8_t> longer = FlatRow(dec, 60);
  // The extra byte belongs to no group, so the sizes disagree and the warning is printed, but the
  // row itself is complete.
  longer.push_back(0);
  std::vector<uint8_t> shorter = FlatRow(dec, 70);
  shorter.pop_back();  // the last group ends one byte past the row
  testing::internal::CaptureStdout();
  EXPECT_EQ(dec.DecodeSliceWithIdx(longer.data(), static_cast<int32_t>(longer.size()), 0), 1);
  dec.pool.WaitIdle();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "decode slice warning!\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(dec.DecodeSliceWithIdx(shorter.data(), static_cast<int32_t>(shorter.size()), 1), 1);
  dec.pool.WaitIdle();
  // Zero bits stand in for the missing byte; whether the last group still
  // measures right depends on what the byte held.
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed == "decode slice warning!\n" ||
              printed == "dec mb group wrong!\ndecode slice warning!\n")
      << printed;
  // The bottom lines of rows 0 and 1 hold their greys, so a size warning does not keep a row out
  // of the picture.
  EXPECT_EQ(OwnSample(0, 5, 15), 60);
  EXPECT_EQ(OwnSample(0, 5, 31), 70);
}

// ---------------------------------------------------------------------------
// Direct DecodeSlice calls with a caller's target.
struct Target {
  // b is the bytes per sample and pad the unused bytes at the end of each line. The picture points
  // into this object's own vectors, so a copy of a Target would still refer to the original's
  // planes.
  Target(int32_t width, int32_t height, int32_t b, int32_t pad)
      : y_stride(width * b + pad),
        c_stride(width / 2 * b + pad),
        y(static_cast<size_t>(y_stride) * height, 0),
        cb(static_cast<size_t>(c_stride) * height, 0),
        cr(static_cast<size_t>(c_stride) * height, 0),
        picture{y.data(), cb.data(), cr.data(), y_stride, c_stride, c_stride, 0, 0, 77} {}
  // Members are initialised in declaration order: the strides size the planes, and the picture
  // takes the planes' addresses, so this order must be kept.
  int32_t y_stride, c_stride;
  std::vector<uint8_t> y, cb, cr;
  LowlatencyPicture picture;
};

TEST_F(DecoderTest, UsableTargetReceivesTheRowsAndIsDelivered) {
  DNXHDDecoder& dec = Make(1920, 1080, true, true);
  Target target(1920, 1080, 2, 64);
  std::vector<std::vector<uint8_t>> rows;  // must outlive the frame
  for (int32_t k = 0; k < 68; ++k) rows.push_back(FlatRow(dec, Grey(k, true)));
  for (int32_t k = 0; k < 68; ++k) {
    // DecodeSlice has no index parameter; it places the row by cur_slice_idx, which the caller
    // therefore sets before each call.
    dec.cur_slice_idx = k;
    EXPECT_EQ(
        dec.DecodeSlice(rows[k].data(), static_cast<int32_t>(rows[k].size()), &target.picture), 1);
  }
  ASSERT_EQ(delivery_.calls, 1);
  // The caller's own structure is handed to the callback, not a copy of it.
  EXPECT_EQ(delivery_.pointer, &target.picture);
  for (int32_t line = 0; line < 1080; ++line) {
    const int32_t k = (line & 1) * 34 + (line >> 1) / 16;
    // Addresses the last luma sample, two bytes at 2 * 1919, so y[2] is the first byte of the
    // line's padding.
    const uint8_t* y = target.y.data() + static_cast<ptrdiff_t>(line) * target.y_stride + 2 * 1919;
    const uint8_t* cr = target.cr.data() + static_cast<ptrdiff_t>(line) * target.c_stride + 2 * 959;
    ASSERT_EQ(y[0] | (y[1] << 8), Grey(k, true)) << line;
    ASSERT_EQ(cr[0] | (cr[1] << 8), Grey(k, true)) << line;
    ASSERT_EQ(y[2], 0) << line;  // the stride's padding is not written
  }
  // With a usable target the decoder's own picture is left untouched.
  EXPECT_EQ(OwnSample(0, 0, 0), 0);
}

TEST_F(DecoderTest, UnusableTargetFallsBackToTheOwnPicture) {
  DNXHDDecoder& dec = Make(1920, 1080, false, true);
  const std::vector<uint8_t> row = FlatRow(dec, 300);
  Target null_cr(1920, 1080, 2, 0);
  null_cr.picture.cr = nullptr;
  Target narrow(1920, 1080, 2, 0);
  narrow.picture.y_stride = 1920;  // one byte per sample is too narrow for 10 bits
  Target narrow_chroma(1920, 1080, 2, 0);
  // A 10-bit chroma line of 960 samples needs 1920 bytes, so this stride is one byte short.
  narrow_chroma.picture.cb_stride = 1919;
  for (Target* t : {&null_cr, &narrow, &narrow_chroma}) {
    delivery_ = {};
    for (int32_t k = 0; k < 68; ++k) {
      dec.cur_slice_idx = k;
      dec.DecodeSlice(row.data(), static_cast<int32_t>(row.size()), &t->picture);
    }
    ASSERT_EQ(delivery_.calls, 1);
    EXPECT_EQ(delivery_.picture.y, dec.picture_buffer.get());
    EXPECT_EQ(delivery_.picture.format, 1);
    EXPECT_EQ(OwnSample(0, 1919, 1079), 300);
    // The rejected target must receive nothing, not even in a plane whose pointer and stride were
    // fine.
    EXPECT_EQ(t->y[0], 0);
  }
}

TEST_F(DecoderTest, WithoutCallbackFramesAreStillDecoded) {
  DNXHDDecoder& dec = Make(1280, 720, false, false);
  // Takes away the callback that Make registered, so the frame ends with nobody to deliver to.
  dec.SetOutputCallback(nullptr, nullptr);
  SendRows(0, 44);
  // The last row waited for the pool: the picture is complete on return.
  EXPECT_EQ(OwnSample(1, 639, 719), Grey(44, false));
  EXPECT_EQ(OwnSample(0, 0, 0), Grey(0, false));
  EXPECT_EQ(delivery_.calls, 0);
}

TEST_F(DecoderTest, NeverInitialisedDecoderIsHarmless) {
  auto dec = std::unique_ptr<KexLowlatencyDecoder>(CreateDNXHDDecoder());
  ASSERT_NE(dec, nullptr);
  const uint8_t row[16] = {};
  // Without Init no index is in range, not even 0, so the call logs to the host and returns 1.
  EXPECT_EQ(dec->DecodeSliceWithIdx(row, 16, 0), 1);
  EXPECT_EQ(dec->DecodeSlice(row, 16, nullptr), -1);
  dec->Reset();
  // Counted after all three calls: DecodeSlice and Reset add no host message of their own.
  ASSERT_EQ(g_host_messages.size(), 1u);
  EXPECT_NE(g_host_messages[0].find("slice_idx:0\n>"), std::string::npos);
}

}  // namespace
