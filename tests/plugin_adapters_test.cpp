// DNxEncoder and DNxDecoder against fake codecs: parameter checks and their
// messages, the configuration handed to the codec, packet and frame records
// byte by byte, result mapping and the decoder's sequencing rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "dnx_codec.h"
#include "host_log.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Host log capture

struct LoggedMessage {
  // Host severity as passed to the log callback; ExpectMessage requires 3 for the plug-in's
  // refusals and failures.
  int level;
  std::string text;
};
// Filled by CaptureLog and emptied in AdapterTest::SetUp. Tests that loop over cases clear it
// themselves, because they assert an exact count of one message per case.
std::vector<LoggedMessage> g_messages;

// Found by GoogleTest through its parameter types when an assertion prints a message.
// PrintToString quotes and escapes the text, so the embedded newline shows as \n in failure
// output.
void PrintTo(const LoggedMessage& message, std::ostream* os) {
  *os << message.level << ": " << ::testing::PrintToString(message.text);
}

// Stands in for the host's logger. The strlen comparison pins two promises at once: the text is
// terminated, and the length leaves the terminator out and hides no embedded null.
void CaptureLog(int32_t level, const char* text, int32_t length) {
  EXPECT_EQ(std::strlen(text), static_cast<size_t>(length));
  g_messages.push_back({level, std::string(text, static_cast<size_t>(length))});
}

// The full text of a plug-in message logged from DNxCodec at `line`.
void ExpectMessage(const LoggedMessage& message, const std::string& text, int line) {
  EXPECT_EQ(message.level, 3);
  // Message layout: the tag, the text, a newline, then ">" and the source position. The head
  // includes the "\n>" so that a longer text with the same beginning does not match.
  const std::string head = "#QoCodec " + text + "\n>";
  EXPECT_THAT(message.text, StartsWith(head));
  // Just the end of the path is compared, so the folder part may vary. The line number is that of
  // the logging statement in DNxCodec.cpp, so moving code there means updating the numbers in
  // these tables.
  EXPECT_THAT(message.text, EndsWith("DNxCodec.cpp(" + std::to_string(line) + ", 0)"));
}

// ---------------------------------------------------------------------------
// Fake codecs. Each fake reports to a probe that outlives it; factories hand
// out the fakes queued by the test.

struct EncoderProbe {
  // 1 is the success value; the tests use -2 for a codec that refuses to start.
  int init_result = 1;
  bool throw_in_init = false;
  bool throw_in_encode = false;
  // Sizes of the coded rows EncodeFrame produces, whatever the picture's height. The defaults add
  // up to 600 bytes, so a normal call returns 8 + 600 = 608.
  std::vector<int32_t> row_sizes = {100, 200, 300};
  int override_result = 0;  // non-zero: EncodeFrame returns it instead

  int init_calls = 0;
  // A copy, not the pointer, so the test can compare it after Init has returned.
  LowlatencyConfig config{};
  EncoderOutputCallback callback = nullptr;
  void* user = nullptr;
  int encode_calls = 0;
  LowlatencyPicture picture{};
  int32_t capacity = 0;
  // Set by the fake's destructor; this is how tests see when the adapter lets go of a codec.
  bool destroyed = false;
};

// Codec double that records its arguments in the probe and writes recognisable rows, so the
// adapter's handling can be checked without real coding.
class FakeEncoder final : public KexLowlatencyEncoder {
 public:
  explicit FakeEncoder(std::shared_ptr<EncoderProbe> probe) : probe_(std::move(probe)) {}
  ~FakeEncoder() override { probe_->destroyed = true; }
  int Init(const LowlatencyConfig* config) override {
    // Counted before the possible throw, so an Init that throws still shows as one call.
    ++probe_->init_calls;
    probe_->config = *config;
    // The same kind of error std::thread raises when no thread can be started, a failure a codec
    // with workers can meet in Init.
    if (probe_->throw_in_init)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return probe_->init_result;
  }
  void SetOutputCallback(EncoderOutputCallback callback, void* user) override {
    probe_->callback = callback;
    probe_->user = user;
  }
  // Writes the rows one after another and reports each through the callback before returning. With
  // the default sizes the rows start at 8, 108 and 308, filled with 1, 2 and 3, and the result is
  // the end offset 608.
  int EncodeFrame(const LowlatencyPicture* picture, uint8_t* out, int32_t capacity) override {
    ++probe_->encode_calls;
    probe_->picture = *picture;
    probe_->capacity = capacity;
    // Thrown before any row is written or reported, so a failing call delivers no packets.
    if (probe_->throw_in_encode) throw std::bad_alloc();
    // Rows begin after an 8-byte gap at the head of the buffer; the packet test expects the first
    // data pointer at this offset.
    int32_t offset = 8;
    int32_t totals[2] = {0, 0};
    for (size_t s = 0; s < probe_->row_sizes.size(); ++s) {
      const int32_t size = probe_->row_sizes[s];
      totals[0] += size;
      // The fill value is the row number plus one, which lets a test tell from a packet's first
      // byte which row it points at.
      std::memset(out + offset, static_cast<int>(s + 1), static_cast<size_t>(size));
      if (probe_->callback != nullptr) {
        // Row offset and size are passed with the base pointer, so the receiver must add the
        // offset itself. The sixth argument is true for the final row alone.
        probe_->callback(out, offset, size, probe_->user, s + 1 == probe_->row_sizes.size(), totals,
                         2);
      }
      offset += size;
    }
    // The override replaces the result after the rows have been reported, so a test can see a
    // failing result together with delivered packets. Zero means no override and therefore cannot
    // be forced.
    return probe_->override_result != 0 ? probe_->override_result : offset;
  }

 private:
  std::shared_ptr<EncoderProbe> probe_;
};

// Decoder counterpart of EncoderProbe: settings first, then the recorded calls. The event list
// keeps resets and rows in one sequence, because their relative order is what the sequencing tests
// check.
struct DecoderProbe {
  int init_result = 1;
  bool throw_in_init = false;
  bool throw_in_decode = false;
  int decode_result = 1;
  // The default matches no row, as row indices start at 0, so tests that do not set it never get a
  // picture delivered.
  int32_t last_index = -1;  // this index ends the frame and delivers `picture`
  LowlatencyPicture picture{};

  int init_calls = 0;
  LowlatencyConfig config{};
  DecoderOutputCallback callback = nullptr;
  void* user = nullptr;
  std::vector<std::string> events;  // "R" for Reset, "D<idx>/<size>" per row
  // The payload address as the codec received it; comparing it with the packet's pointer shows
  // that the adapter passes the bytes on without copying them.
  const uint8_t* last_data = nullptr;
  bool destroyed = false;
};

// Codec double that logs each call as an event and can deliver one prepared picture from inside a
// decode call.
class FakeDecoder final : public KexLowlatencyDecoder {
 public:
  explicit FakeDecoder(std::shared_ptr<DecoderProbe> probe) : probe_(std::move(probe)) {}
  ~FakeDecoder() override { probe_->destroyed = true; }
  int Init(const LowlatencyConfig* config) override {
    ++probe_->init_calls;
    probe_->config = *config;
    if (probe_->throw_in_init) throw std::bad_alloc();
    return probe_->init_result;
  }
  int DecodeSlice(const uint8_t*, int32_t, const LowlatencyPicture*) override {
    // Fails the test without stopping it; the return value 1 lets the adapter carry on as after a
    // successful row.
    ADD_FAILURE() << "the adapter only decodes with a row index";
    return 1;
  }
  int DecodeSliceWithIdx(const uint8_t* data, int32_t size, int32_t idx) override {
    // Logged before the possible throw, so a row whose decoding throws still appears among the
    // events.
    probe_->events.push_back("D" + std::to_string(idx) + "/" + std::to_string(size));
    probe_->last_data = data;
    if (probe_->throw_in_decode) throw std::length_error("list too long");
    // The picture is delivered during the decode call, before it returns. The adapter must
    // therefore have stored the host's callback and the packet header before it hands the row to
    // the codec.
    if (idx == probe_->last_index && probe_->callback != nullptr) {
      probe_->callback(&probe_->picture, probe_->user);
    }
    return probe_->decode_result;
  }
  void SetOutputCallback(DecoderOutputCallback callback, void* user) override {
    probe_->callback = callback;
    probe_->user = user;
  }
  void Reset() override { probe_->events.push_back("R"); }

 private:
  std::shared_ptr<DecoderProbe> probe_;
};

// Probes waiting for the factories, taken first in, first out. The queues are globals because the
// factory functions have no parameters through which a test could pass a probe.
std::deque<std::shared_ptr<EncoderProbe>> g_encoder_probes;
std::deque<std::shared_ptr<DecoderProbe>> g_decoder_probes;
// The probe of the codec held before the factory runs must still be alive.
std::shared_ptr<EncoderProbe> g_previous_encoder;
// Written by MakeFakeEncoder at the moment a new codec is requested; meaningful once a test has
// set g_previous_encoder.
bool g_previous_alive_at_creation = false;

// Factory given to DNxEncoder. An empty queue yields null, which is how a test stages a codec that
// could not be created.
KexLowlatencyEncoder* MakeFakeEncoder() {
  // Sampled before anything else, so it tells whether the adapter still held its old codec while
  // asking for the new one.
  if (g_previous_encoder) g_previous_alive_at_creation = !g_previous_encoder->destroyed;
  if (g_encoder_probes.empty()) return nullptr;
  auto probe = g_encoder_probes.front();
  g_encoder_probes.pop_front();
  // Ownership leaves as a raw pointer. The adapter has to delete it, and the destroyed flag in the
  // probe shows when it does.
  return std::make_unique<FakeEncoder>(probe).release();
}

// Same contract as MakeFakeEncoder: null when nothing is queued, otherwise a fake on the oldest
// probe, owned by the caller.
KexLowlatencyDecoder* MakeFakeDecoder() {
  if (g_decoder_probes.empty()) return nullptr;
  auto probe = g_decoder_probes.front();
  g_decoder_probes.pop_front();
  return std::make_unique<FakeDecoder>(probe).release();
}

// Must run before the Init that is to use the probe. One queued probe serves one codec creation; a
// probe left over goes to the next creation.
std::shared_ptr<EncoderProbe> QueueEncoder() {
  auto probe = std::make_shared<EncoderProbe>();
  g_encoder_probes.push_back(probe);
  return probe;
}

std::shared_ptr<DecoderProbe> QueueDecoder() {
  auto probe = std::make_shared<DecoderProbe>();
  g_decoder_probes.push_back(probe);
  return probe;
}

// A parameter block that passes the encoder's checks for sizes such as 1920x1080. The default rate
// gives 604604 bytes a frame, far below the buffer limit, so a test changes just the field it is
// about.
_OruVideoCodecParam Param(uint32_t width, uint32_t height, uint32_t format = QO_FOURCC_422P,
                          uint32_t scan = 0) {
  _OruVideoCodecParam param;
  // Clears the fields not set below as well, so no test depends on leftover stack contents.
  std::memset(&param, 0, sizeof param);
  param.fourcc = QO_FOURCC_QOVC;
  param.scanMode = scan;
  param.width = width;
  param.height = height;
  param.frameRateNum = 30000;
  param.frameRateDen = 1001;
  param.bitrateKbps = 145000;
  param.pixelFormat = format;
  return param;
}

// A frame header with every byte set, so that pass-through is visible.
_OruVideoFrameInfo PatternInfo(uint32_t width, uint32_t height, uint64_t frame_id) {
  _OruVideoFrameInfo info;
  auto* bytes = reinterpret_cast<uint8_t*>(&info);
  // Written through a byte pointer so that reserved fields and any padding are defined too; the
  // tests compare whole headers with memcmp. The fields set below replace part of the pattern.
  for (size_t i = 0; i < sizeof info; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  info.width = width;
  info.height = height;
  info.frameId = frame_id;
  return info;
}

// Base of the tests here. Log, queues and the previous-encoder probe are globals shared by all
// tests, so each one starts by emptying them; otherwise a leftover probe would be handed to the
// wrong codec.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_messages.clear();
    g_encoder_probes.clear();
    g_decoder_probes.clear();
    g_previous_encoder.reset();
    SetLogging(&CaptureLog);
  }
  void TearDown() override {
    // Logging is detached first. Members of derived fixtures, such as the adapters, are destroyed
    // after TearDown, and nothing they might log then reaches the captured list.
    SetLogging(nullptr);
    g_encoder_probes.clear();
    g_decoder_probes.clear();
  }
};

// ---------------------------------------------------------------------------
// Encoder: init checks

struct InitCheckCase {
  uint32_t format;
  uint32_t width;
  uint32_t height;
  uint32_t rate_num;
  uint32_t rate_den;
  int line;  // 0: passes
  const char* text;
};

class EncoderInitCheckTest : public AdapterTest,
                             public ::testing::WithParamInterface<InitCheckCase> {};

TEST_P(EncoderInitCheckTest, RefusesWithMessageOrPassesToCodec) {
  const InitCheckCase& c = GetParam();
  // A codec is on offer even for the refused sets, so zero Init calls shows that the checks
  // stopped the set and not a lack of codecs.
  auto probe = QueueEncoder();
  DNxEncoder encoder(&MakeFakeEncoder);
  _OruVideoCodecParam param = Param(c.width, c.height, c.format);
  param.frameRateNum = c.rate_num;
  param.frameRateDen = c.rate_den;
  const bool ok = encoder.Init(&param);
  if (c.line == 0) {
    EXPECT_TRUE(ok);
    EXPECT_EQ(probe->init_calls, 1);
    EXPECT_THAT(g_messages, IsEmpty());
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(probe->init_calls, 0);
    EXPECT_EQ(encoder.codec, nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    ExpectMessage(g_messages[0], c.text, c.line);
  }
}

// Checks run in the order format (48), smallest size (53), alignment (58), frame rate (63). Width
// 16 and height 8 are too small; 32 and 9 pass. Width 1000 = 62 x 16 + 8 is refused. The refused
// heights 17, 23, 1073 and 1079 leave 1 or 7 over a multiple of 16, while remainders 0, 8 and 9
// (1088, 1080, 9) pass.
INSTANTIATE_TEST_SUITE_P(
    Table, EncoderInitCheckTest,
    ::testing::Values(
        InitCheckCase{0, 1920, 1080, 25, 1, 48,
                      "DN only support pixel format is 422p 422p10, so not 0."},
        // Only the first failing check speaks.
        InitCheckCase{0x80000000u, 17, 3, 0, 0, 48,
                      "DN only support pixel format is 422p 422p10, so not 2147483648."},
        InitCheckCase{QO_FOURCC_422P, 16, 1080, 25, 1, 53, "DN not support 16x1080."},
        InitCheckCase{QO_FOURCC_422P, 1920, 8, 25, 1, 53, "DN not support 1920x8."},
        InitCheckCase{QO_FOURCC_422P, 0xFFFFFFF0u, 0, 25, 1, 53, "DN not support 4294967280x0."},
        InitCheckCase{QO_FOURCC_422P, 17, 1080, 25, 1, 58, "DN not support 17x1080."},
        InitCheckCase{QO_FOURCC_422P, 1000, 1080, 25, 1, 58, "DN not support 1000x1080."},
        InitCheckCase{QO_FOURCC_422P, 1920, 17, 25, 1, 58, "DN not support 1920x17."},
        InitCheckCase{QO_FOURCC_422P, 1920, 23, 25, 1, 58, "DN not support 1920x23."},
        InitCheckCase{QO_FOURCC_422P, 1920, 1073, 25, 1, 58, "DN not support 1920x1073."},
        InitCheckCase{QO_FOURCC_422P, 1920, 1079, 25, 1, 58, "DN not support 1920x1079."},
        InitCheckCase{QO_FOURCC_422P, 1920, 1080, 25, 0, 63, "DN not support fps 25/0."},
        InitCheckCase{QO_FOURCC_P10L, 1920, 1080, 0, 1001, 63, "DN not support fps 0/1001."},
        InitCheckCase{QO_FOURCC_422P, 32, 9, 25, 1, 0, nullptr},
        InitCheckCase{QO_FOURCC_422P, 32, 16, 25, 1, 0, nullptr},
        InitCheckCase{QO_FOURCC_422P, 1920, 24, 25, 1, 0, nullptr},
        InitCheckCase{QO_FOURCC_P10B, 1920, 1072, 25, 1, 0, nullptr},
        InitCheckCase{QO_FOURCC_P10L, 1920, 1080, 25, 1, 0, nullptr},
        InitCheckCase{QO_FOURCC_422P, 1920, 1088, 25, 1, 0, nullptr}));

TEST_F(AdapterTest, EncoderInitWrongCodecCodeIsSilent) {
  DNxEncoder encoder(&MakeFakeEncoder);
  _OruVideoCodecParam param = Param(1920, 1080);
  // The code differs from the accepted one, and the adapter answers with a plain false; unlike the
  // format and size checks, this refusal logs nothing.
  param.fourcc = 0x63766F71;  // "qovc" in memory order
  EXPECT_FALSE(encoder.Init(&param));
  EXPECT_THAT(g_messages, IsEmpty());
}

// ---------------------------------------------------------------------------
// Encoder: the configuration handed to the codec

struct ConfigCase {
  uint32_t height;
  uint32_t scan;
  uint32_t format;
  uint32_t kbps;
  uint32_t rate_num;
  uint32_t rate_den;
  int32_t threads;
  bool interlaced;
  bool ten_bit;
  int32_t target;
};

class EncoderConfigTest : public AdapterTest, public ::testing::WithParamInterface<ConfigCase> {};

// Checks the configuration the fake copied during Init, and that the adapter registered its static
// callback with itself as the user pointer. That pointer means an encoder must stay at its address
// while it holds a codec.
TEST_P(EncoderConfigTest, BuildsConfig) {
  const ConfigCase& c = GetParam();
  auto probe = QueueEncoder();
  DNxEncoder encoder(&MakeFakeEncoder);
  _OruVideoCodecParam param = Param(1920, c.height, c.format, c.scan);
  param.bitrateKbps = c.kbps;
  param.frameRateNum = c.rate_num;
  param.frameRateDen = c.rate_den;
  ASSERT_TRUE(encoder.Init(&param));
  EXPECT_EQ(probe->config.width, 1920);
  EXPECT_EQ(probe->config.height, static_cast<int32_t>(c.height));
  EXPECT_EQ(probe->config.interlaced, c.interlaced);
  EXPECT_EQ(probe->config.ten_bit, c.ten_bit);
  EXPECT_EQ(probe->config.thread_count, c.threads);
  EXPECT_EQ(probe->config.target_frame_bytes, c.target);
  EXPECT_EQ(probe->config.reserved, 0);
  EXPECT_EQ(probe->callback, &DNxEncoder::OnSliceEncoded);
  EXPECT_EQ(probe->user, &encoder);
  EXPECT_EQ(encoder.pixelFormat, c.format);
  ASSERT_NE(encoder.outputBuffer, nullptr);
}

// Target bytes are kbps x 125, divided by the rate's numerator with the remainder dropped, then
// multiplied by the denominator: 100000 kbps at 60/1 gives 12,500,000 / 60 = 208333. The thread
// count follows the height: 8 at 2160, 4 at 1080, 2 at 720, 1 at 480 and 24. Scan mode 1 is
// interlaced; 0 and 2 are not.
INSTANTIATE_TEST_SUITE_P(
    Table, EncoderConfigTest,
    ::testing::Values(
        // 18,125,000 / 30000 = 604 (remainder dropped) * 1001
        ConfigCase{1080, 0, QO_FOURCC_422P, 145000, 30000, 1001, 4, false, false, 604604},
        ConfigCase{1080, 1, QO_FOURCC_P10L, 220000, 25, 1, 4, true, true, 1100000},
        ConfigCase{2160, 2, QO_FOURCC_P10B, 0, 25, 1, 8, false, true, 0},
        ConfigCase{720, 0, QO_FOURCC_422P, 100000, 60, 1, 2, false, false, 208333},
        ConfigCase{480, 0, QO_FOURCC_422P, 1, 1, 1, 1, false, false, 125},
        ConfigCase{24, 0, QO_FOURCC_422P, 1, 1, 1, 1, false, false, 125},
        // 2,500,000,000 fits 32 unsigned bits and is stored as a negative int.
        ConfigCase{1080, 0, QO_FOURCC_422P, 20000000, 1, 1, 4, false, false, -1794967296},
        // 4,300,000,000 wraps to 5,032,704 before the division.
        ConfigCase{1080, 0, QO_FOURCC_422P, 34400000, 3, 2, 4, false, false, 3355136},
        // The largest target taken: 1,048,575 x 8, the buffer less its 8-byte gap.
        ConfigCase{2160, 0, QO_FOURCC_P10L, 1048575, 125, 8, 8, false, true, 8388600}));

// Frame targets the output buffer cannot hold are refused before a codec is
// made; a configured encoder keeps its codec.
TEST_F(AdapterTest, EncoderRefusesFrameTargetsPastTheBuffer) {
  struct Case {
    uint32_t kbps;
    uint32_t rate_num;
    uint32_t rate_den;
    const char* text;
  };
  // First set: 1048576 x 125 = 131,072,000, divided by 125 and times 8 gives 8,388,608, just 8
  // bytes over the limit of 8,388,600. Last set: 4294967295 x 125 wraps to 4,294,967,171, and
  // dividing by 25 gives 171,798,686.
  const Case cases[] = {
      {1048576, 125, 8,
       "DN not support bitrate 1048576 at fps 125/8, frame size 8388608 > 8388600."},
      {2013312, 30, 1, "DN not support bitrate 2013312 at fps 30/1, frame size 8388800 > 8388600."},
      // 5,000,000,000 wraps to 705,032,704 before the division.
      {40000000, 2, 3,
       "DN not support bitrate 40000000 at fps 2/3, frame size 1057549056 > 8388600."},
      {0xFFFFFFFFu, 25, 1,
       "DN not support bitrate 4294967295 at fps 25/1, frame size 171798686 > 8388600."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kbps);
    auto probe = QueueEncoder();
    DNxEncoder encoder(&MakeFakeEncoder);
    _OruVideoCodecParam param = Param(3840, 2160, QO_FOURCC_P10L);
    // Configures the encoder with an accepted rate first, so that the refusal below has an
    // existing codec to leave alone.
    ASSERT_TRUE(encoder.Init(&param));
    g_messages.clear();
    // Offers a second codec that the refused Init must not take; the untouched probe shows the
    // check comes before creation.
    auto unused = QueueEncoder();
    param.bitrateKbps = c.kbps;
    param.frameRateNum = c.rate_num;
    param.frameRateDen = c.rate_den;
    EXPECT_FALSE(encoder.Init(&param));
    EXPECT_EQ(unused->init_calls, 0);
    EXPECT_FALSE(probe->destroyed);
    ASSERT_EQ(g_messages.size(), 1u);
    ExpectMessage(g_messages[0], c.text, 65);
    // The unused probe is still queued and would otherwise be handed to the first Init of the next
    // case.
    g_encoder_probes.clear();
  }
}

// Geometries whose rows would not fit the output buffer even at the coarsest
// quantiser (174 bytes a group of 8-bit rows, 206 of 10-bit ones) are refused
// before a codec is made; one row less is taken.
TEST_F(AdapterTest, EncoderRefusesGeometriesPastTheBufferAtTheTopIndex) {
  struct Case {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t scan;
    const char* text;  // null: taken
  };
  // The widths give 512, 30 and 15 groups, one per 128 columns, and a row covers 16 lines. For
  // 65536x1520 that is 95 rows x 512 x 174 + 8 = 8,463,368 bytes. Interlaced heights step by 32,
  // because 16 lines more in each field add one row to both: 51456 lines make 2 x 1608 rows.
  const Case cases[] = {
      // 94 rows of 512 groups: 8 + 8,374,272 bytes.
      {65536, 1504, QO_FOURCC_422P, 0, nullptr},
      {65536, 1520, QO_FOURCC_422P, 0,
       "DN not support 65536x1520, a frame at the coarsest quantiser may take 8463368 > 8388608 "
       "bytes."},
      // 1357 rows of 30 groups: 8 + 8,386,260 bytes.
      {3840, 21712, QO_FOURCC_P10L, 0, nullptr},
      {3840, 21728, QO_FOURCC_P10L, 0,
       "DN not support 3840x21728, a frame at the coarsest quantiser may take 8392448 > 8388608 "
       "bytes."},
      // Interlaced: both fields' rows, 3214 of 15 groups.
      {1920, 51424, QO_FOURCC_422P, 1, nullptr},
      {1920, 51456, QO_FOURCC_422P, 1,
       "DN not support 1920x51456, a frame at the coarsest quantiser may take 8393768 > 8388608 "
       "bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    g_messages.clear();
    auto probe = QueueEncoder();
    DNxEncoder encoder(&MakeFakeEncoder);
    _OruVideoCodecParam param = Param(c.width, c.height, c.format, c.scan);
    if (c.text == nullptr) {
      EXPECT_TRUE(encoder.Init(&param));
      EXPECT_EQ(probe->init_calls, 1);
      EXPECT_TRUE(g_messages.empty());
    } else {
      EXPECT_FALSE(encoder.Init(&param));
      EXPECT_EQ(probe->init_calls, 0);
      ASSERT_EQ(g_messages.size(), 1u);
      ExpectMessage(g_messages[0], c.text, 76);
    }
    // A refused case leaves its probe in the queue, where the next case would pick it up instead
    // of its own.
    g_encoder_probes.clear();
  }
}

// ---------------------------------------------------------------------------
// Encoder: codec lifetime across inits

TEST_F(AdapterTest, EncoderReinitReplacesCodecAndFailedCodecInitUnconfigures) {
  DNxEncoder encoder(&MakeFakeEncoder);
  auto first = QueueEncoder();
  _OruVideoCodecParam param = Param(1920, 1080);
  ASSERT_TRUE(encoder.Init(&param));
  // Remembered to show below that a second Init reuses the buffer instead of allocating another.
  uint8_t* const buffer = encoder.outputBuffer.get();

  // A check failure keeps the configured codec and pixel format.
  _OruVideoCodecParam bad = Param(1921, 1080, QO_FOURCC_P10L);
  // 1921 = 120 x 16 + 1 fails the alignment check. The 10-bit format in the same block is valid,
  // so an adapter that stored the format before finishing its checks would be caught two lines
  // down.
  EXPECT_FALSE(encoder.Init(&bad));
  EXPECT_FALSE(first->destroyed);
  EXPECT_EQ(encoder.pixelFormat, QO_FOURCC_422P);
  ASSERT_EQ(g_messages.size(), 1u);
  ExpectMessage(g_messages[0], "DN not support 1921x1080.", 58);
  g_messages.clear();

  // A new codec is stored before the old one goes.
  auto second = QueueEncoder();
  // Tells the factory which codec to look at when the next one is requested.
  g_previous_encoder = first;
  ASSERT_TRUE(encoder.Init(&param));
  EXPECT_TRUE(g_previous_alive_at_creation);
  EXPECT_TRUE(first->destroyed);
  EXPECT_FALSE(second->destroyed);
  EXPECT_EQ(encoder.outputBuffer.get(), buffer);  // made once, kept

  // The codec refuses: the adapter holds none afterwards and encodes nothing.
  auto third = QueueEncoder();
  third->init_result = -2;
  EXPECT_FALSE(encoder.Init(&param));
  // The old codec is gone although the new one refused to start: once the parameter checks have
  // passed, there is no falling back to the previous configuration.
  EXPECT_TRUE(second->destroyed);
  EXPECT_TRUE(third->destroyed);
  EXPECT_EQ(encoder.codec, nullptr);
  EXPECT_NE(encoder.outputBuffer, nullptr);
  _OruVideoImageFrame frame{};
  frame.pixelFormat = QO_FOURCC_422P;
  // The frame's format matches the last Init, so it is the missing codec that makes Encode return
  // false.
  EXPECT_FALSE(encoder.Encode(&frame, PacketCallback{}));

  // No codec could be made, or it threw while starting: no codec either.
  EXPECT_FALSE(encoder.Init(&param));  // factory gives null
  auto throwing = QueueEncoder();
  throwing->throw_in_init = true;
  EXPECT_FALSE(encoder.Init(&param));
  EXPECT_TRUE(throwing->destroyed);
  EXPECT_EQ(encoder.codec, nullptr);
  // Failures of the codec itself, of its creation, and encoding without one are reported by the
  // return value alone; none of them logs.
  EXPECT_THAT(g_messages, IsEmpty());
}

// ---------------------------------------------------------------------------
// Encoder: frames and packets

struct EncoderFixture : AdapterTest {
  std::shared_ptr<EncoderProbe> probe;
  DNxEncoder encoder{&MakeFakeEncoder};
  // Used for their addresses; the fake codec does not read pixels, so 64 bytes stand for planes
  // that would be far larger.
  uint8_t planes[3][64] = {};
  // Copies of the packet records. Their data pointers still refer to the adapter's output buffer,
  // so the bytes seen through them are those of the latest encode.
  std::vector<_OruVideoEncodedPacket> packets;

  bool InitWith(uint32_t format) {
    probe = QueueEncoder();
    _OruVideoCodecParam param = Param(1920, 1080, format);
    return encoder.Init(&param);
  }
  _OruVideoImageFrame Frame(uint32_t format, uint32_t height = 1080, uint64_t frame_id = 7) {
    _OruVideoImageFrame frame;
    // Non-zero filler in the fields not set below, so that anything copied from them by mistake is
    // visible in the output.
    std::memset(&frame, 0xEE, sizeof frame);
    frame.info = PatternInfo(1920, height, frame_id);
    for (int p = 0; p < 3; ++p) frame.plane[p] = planes[p];
    frame.stride[0] = 3840;
    frame.stride[1] = 1920;
    // Differs from the other chroma stride so that swapped planes or strides fail the test.
    frame.stride[2] = 1922;
    frame.pixelFormat = format;
    return frame;
  }
  PacketCallback Collect() {
    return [this](const _OruVideoEncodedPacket* packet) {
      packets.push_back(*packet);
      // Neither zero nor a success value: the tests still expect all rows and a true result, which
      // shows that the host's return value has no effect.
      return -99;  // ignored
    };
  }
};

TEST_F(EncoderFixture, PacketRecordsFilledByteByByte) {
  ASSERT_TRUE(InitWith(QO_FOURCC_P10L));
  // totalSlices follows the frame's own height, not the init height.
  _OruVideoImageFrame frame = Frame(QO_FOURCC_P10L, 1440, 0x1122334455667788ull);
  ASSERT_TRUE(encoder.Encode(&frame, Collect()));

  EXPECT_EQ(probe->picture.y, planes[0]);
  EXPECT_EQ(probe->picture.cb, planes[1]);
  EXPECT_EQ(probe->picture.cr, planes[2]);
  EXPECT_EQ(probe->picture.y_stride, 3840);
  EXPECT_EQ(probe->picture.cb_stride, 1920);
  EXPECT_EQ(probe->picture.cr_stride, 1922);
  EXPECT_EQ(probe->picture.width, 1920);
  // Comes from the frame header (1440), not from the Init height of 1080.
  EXPECT_EQ(probe->picture.height, 1440);
  EXPECT_EQ(probe->picture.format, 1);
  EXPECT_EQ(probe->capacity, kEncodeBufferBytes);

  ASSERT_EQ(packets.size(), 3u);
  int32_t offset = 8;
  for (size_t s = 0; s < packets.size(); ++s) {
    const _OruVideoEncodedPacket& packet = packets[s];
    _OruVideoFrameInfo expected = frame.info;
    // The one header field the adapter changes; the rest of the frame's header must arrive in each
    // packet bit for bit.
    expected.packetFlag = 1;
    EXPECT_EQ(std::memcmp(&packet.info, &expected, sizeof expected), 0) << "row " << s;
    EXPECT_EQ(packet.size, static_cast<uint64_t>(probe->row_sizes[s]));
    // Packets point into the output buffer, at offsets 8, 108 and 308, so their data is valid
    // until the buffer is written again.
    EXPECT_EQ(packet.data, encoder.outputBuffer.get() + offset);
    EXPECT_EQ(packet.data[0], s + 1);  // the row's bytes, in the adapter's buffer
    const uint8_t zeros[18] = {};
    EXPECT_EQ(std::memcmp(packet.reserved0, zeros, sizeof packet.reserved0), 0);
    EXPECT_EQ(std::memcmp(packet.reserved1, zeros, sizeof packet.reserved1), 0);
    // (1440 + 15) / 16 = 90 with the remainder dropped. The fake still produces three rows, so
    // this number is computed from the height, not counted.
    EXPECT_EQ(packet.totalSlices, 90);
    EXPECT_EQ(packet.firstSlice, s);
    EXPECT_EQ(packet.sliceCount, 1);
    EXPECT_EQ(packet.pixelFormat, QO_FOURCC_P10L);
    offset += probe->row_sizes[s];
  }

  // The next frame numbers its rows from 0 again.
  packets.clear();
  frame = Frame(QO_FOURCC_P10L, 1080, 8);
  ASSERT_TRUE(encoder.Encode(&frame, Collect()));
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].firstSlice, 0);
  // (1080 + 15) / 16 = 68, the partial last row counted as a whole one.
  EXPECT_EQ(packets[0].totalSlices, 68);
  EXPECT_EQ(packets[2].info.frameId, 8u);
}

TEST_F(EncoderFixture, TotalSlicesWrapsInSixteenBits) {
  ASSERT_TRUE(InitWith(QO_FOURCC_422P));
  _OruVideoImageFrame frame = Frame(QO_FOURCC_422P, 0xFFFFFFF0u);  // (h + 15) wraps to 0xFFFFFFFF
  ASSERT_TRUE(encoder.Encode(&frame, Collect()));
  ASSERT_FALSE(packets.empty());
  // 0xFFFFFFFF / 16 = 0x0FFFFFFF, of which the 16-bit field keeps the low half, 0xFFFF.
  EXPECT_EQ(packets[0].totalSlices, 0xFFFF);
  // The same 32 bits read as a signed value. The frame still reached the codec, because the size
  // comparison against the Init values is unsigned.
  EXPECT_EQ(probe->picture.height, -16);
}

// A refused frame says why: another format than the init's (message 107), or
// p10b, which has no sample format of the codec (message 114).
TEST_F(EncoderFixture, FormatChecksRefuseWithoutTakingTheCallback) {
  struct Case {
    uint32_t init_format;
    uint32_t frame_format;
    bool ok;
    int line;  // of the refusal's message
    const char* text;
  };
  const Case cases[] = {
      {QO_FOURCC_422P, QO_FOURCC_422P, true, 0, nullptr},
      {QO_FOURCC_P10L, QO_FOURCC_P10L, true, 0, nullptr},
      {QO_FOURCC_P10L, QO_FOURCC_422P, false, 107,
       "DN frame pixel format 875704944 differs from the init format 1882271852."},
      {QO_FOURCC_422P, QO_FOURCC_P10L, false, 107,
       "DN frame pixel format 1882271852 differs from the init format 875704944."},
      {QO_FOURCC_P10B, QO_FOURCC_P10B, false, 114,
       "DN can not encode pixel format 1882271842 frames, only 422p and p10l."},
      {QO_FOURCC_P10B, QO_FOURCC_P10L, false, 107,
       "DN frame pixel format 1882271852 differs from the init format 1882271842."},
      {QO_FOURCC_422P, 0, false, 107,
       "DN frame pixel format 0 differs from the init format 875704944."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.init_format << " <- " << c.frame_format);
    // The same encoder is configured again for each case, which also replaces the probe, so call
    // counts start from zero.
    ASSERT_TRUE(InitWith(c.init_format));
    // Install a callback the failing frame must not replace.
    _OruVideoImageFrame good =
        Frame(c.init_format == QO_FOURCC_P10B ? QO_FOURCC_P10B : c.init_format, 1080, 1);
    auto keeper = std::make_shared<int>(0);
    PacketCallback held = [keeper](const _OruVideoEncodedPacket*) { return 0; };
    // For p10b even this frame is refused, since Init accepts that format but Encode does not. In
    // that case there is no earlier callback to keep.
    EXPECT_EQ(encoder.Encode(&good, std::move(held)), c.init_format != QO_FOURCC_P10B);
    // Measured instead of assumed, because the p10b case leaves a different number of owners than
    // the cases whose callback was taken.
    const long held_count = keeper.use_count();

    g_messages.clear();
    auto sentinel = std::make_shared<int>(0);
    PacketCallback offered = [sentinel](const _OruVideoEncodedPacket*) { return 0; };
    _OruVideoImageFrame frame = Frame(c.frame_format, 1080, 2);
    // Snapshot of the state a refusal must leave alone. The checks have to come before the header
    // is stored and the row counter is reset, or the comparisons below fail.
    const int calls_before = probe->encode_calls;
    const uint64_t id_before = encoder.frameInfo.frameId;
    const uint32_t counter_before = encoder.sliceCounter;
    EXPECT_EQ(encoder.Encode(&frame, std::move(offered)), c.ok);
    EXPECT_EQ(probe->encode_calls, calls_before + (c.ok ? 1 : 0));
    if (c.line == 0) {
      EXPECT_THAT(g_messages, IsEmpty());
    } else {
      ASSERT_EQ(g_messages.size(), 1u);
      ExpectMessage(g_messages[0], c.text, c.line);
    }
    if (c.ok) {
      // One owner is this variable, the other the copy captured in the callback the adapter now
      // stores.
      EXPECT_EQ(sentinel.use_count(), 2);  // held by the adapter
      EXPECT_EQ(encoder.frameInfo.frameId, 2u);
    } else {
      EXPECT_EQ(keeper.use_count(), held_count);  // the earlier callback stays
      EXPECT_EQ(encoder.frameInfo.frameId, id_before);
      EXPECT_EQ(encoder.sliceCounter, counter_before);
    }
  }
}

TEST_F(EncoderFixture, CodecResultsMapToSuccessOrLoggedFailure) {
  struct Case {
    int result;
    bool ok;
    int line;
    const char* text;
  };
  // The buffer holds 8,388,608 bytes: a result of exactly that size is success, one byte more is
  // an overflow, and a negative result is a codec failure with its own message. The final 8 shows
  // that earlier failures do not stop later frames.
  const Case cases[] = {
      {8388608, true, 0, nullptr},
      {8388609, false, 134,
       "The Qo encode buffer overflow 8388609 > 8388608, please check your image buffer."},
      {-2, false, 127, "The Qo encode failed -2."},
      {-3, false, 127, "The Qo encode failed -3."},
      {8, true, 0, nullptr},
  };
  ASSERT_TRUE(InitWith(QO_FOURCC_422P));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    g_messages.clear();
    // The rows have already gone to the callback when this result is returned, so a failure here
    // does not mean that no packets were sent.
    probe->override_result = c.result;
    _OruVideoImageFrame frame = Frame(QO_FOURCC_422P);
    EXPECT_EQ(encoder.Encode(&frame, Collect()), c.ok);
    if (c.line == 0) {
      EXPECT_THAT(g_messages, IsEmpty());
    } else {
      ASSERT_EQ(g_messages.size(), 1u);
      ExpectMessage(g_messages[0], c.text, c.line);
    }
  }
}

// The header size is the host's promise of what its planes hold: a frame
// below the init size never reaches the codec; one at or above it does, and
// the codec codes the init size from it.
TEST_F(EncoderFixture, FramesBelowTheInitSizeAreRefusedUnread) {
  struct Case {
    uint32_t width;
    uint32_t height;
    bool ok;
  };
  // Width and height are compared separately and unsigned: 0xFFFFFFFF in both passes, while
  // 0xFFFFFFFF x 1072 fails on its height alone.
  const Case cases[] = {
      {1920, 1080, true},         {1936, 1080, true},
      {1920, 1088, true},         {0xFFFFFFFFu, 0xFFFFFFFFu, true},
      {1904, 1080, false},        {1920, 1079, false},
      {1920, 720, false},         {0, 0, false},
      {0xFFFFFFFFu, 1072, false},
  };
  ASSERT_TRUE(InitWith(QO_FOURCC_422P));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    g_messages.clear();
    packets.clear();
    _OruVideoImageFrame frame = Frame(QO_FOURCC_422P, c.height);
    frame.info.width = c.width;
    const int calls_before = probe->encode_calls;
    EXPECT_EQ(encoder.Encode(&frame, Collect()), c.ok);
    EXPECT_EQ(probe->encode_calls, calls_before + (c.ok ? 1 : 0));
    if (c.ok) {
      EXPECT_EQ(packets.size(), 3u);
      EXPECT_THAT(g_messages, IsEmpty());
    } else {
      EXPECT_THAT(packets, IsEmpty());
      ASSERT_EQ(g_messages.size(), 1u);
      // The text is the one used for a codec result of -2, yet encode_calls did not change: the
      // adapter produces this code itself.
      ExpectMessage(g_messages[0], "The Qo encode failed -2.", 127);
    }
  }
}

TEST_F(EncoderFixture, NullCallbackAndThrowingCallbackStillCodeTheWholeFrame) {
  ASSERT_TRUE(InitWith(QO_FOURCC_422P));
  _OruVideoImageFrame frame = Frame(QO_FOURCC_422P);
  EXPECT_TRUE(encoder.Encode(&frame, PacketCallback{}));
  // Rows are counted even when there is no callback to receive them.
  EXPECT_EQ(encoder.sliceCounter, 3u);

  int calls = 0;
  PacketCallback throwing = [&calls](const _OruVideoEncodedPacket*) -> int32_t {
    ++calls;
    // Must be caught around each packet: the exception may not pass through the codec, and the
    // later rows are still offered, hence three calls.
    throw std::runtime_error("host fault");
  };
  EXPECT_TRUE(encoder.Encode(&frame, std::move(throwing)));
  EXPECT_EQ(calls, 3);

  // A null user (not the adapter) is ignored.
  EXPECT_EQ(DNxEncoder::OnSliceEncoded(nullptr, 8, 1, nullptr, true, nullptr, 2), 1);
}

TEST_F(EncoderFixture, CodecExceptionDropsTheCodec) {
  ASSERT_TRUE(InitWith(QO_FOURCC_422P));
  // An exception from EncodeFrame is treated as fatal for the codec, unlike a negative result,
  // after which the codec is kept.
  probe->throw_in_encode = true;
  _OruVideoImageFrame frame = Frame(QO_FOURCC_422P);
  EXPECT_FALSE(encoder.Encode(&frame, Collect()));
  EXPECT_TRUE(probe->destroyed);  // its workers are joined before the call returns
  EXPECT_EQ(encoder.codec, nullptr);
  // With the codec gone, Encode fails until another Init succeeds.
  EXPECT_FALSE(encoder.Encode(&frame, Collect()));
}

// ---------------------------------------------------------------------------
// Decoder: init

TEST_F(AdapterTest, DecoderInitConfigAndFailures) {
  struct Case {
    uint32_t format;
    uint32_t scan;
    bool ten_bit;
    bool interlaced;
  };
  // The decoder accepts any pixel format, even 0: p10l and p10b select ten bits, the other values
  // eight. Scan mode 1 alone means interlaced; 3 does not.
  const Case cases[] = {
      {QO_FOURCC_422P, 0, false, false}, {QO_FOURCC_P10L, 1, true, true},
      {QO_FOURCC_P10B, 3, true, false},  {0, 1, false, true},
      {0x12345678, 0, false, false},
  };
  for (const Case& c : cases) {
    auto probe = QueueDecoder();
    DNxDecoder decoder(&MakeFakeDecoder);
    _OruVideoCodecParam param = Param(1280, 720, c.format, c.scan);
    param.frameRateNum = param.frameRateDen = param.bitrateKbps = 0;  // not read
    ASSERT_TRUE(decoder.Init(&param));
    EXPECT_EQ(probe->config.width, 1280);
    EXPECT_EQ(probe->config.height, 720);
    EXPECT_EQ(probe->config.ten_bit, c.ten_bit);
    EXPECT_EQ(probe->config.interlaced, c.interlaced);
    // Fixed for the decoder: the encoder would get 2 threads at this height.
    EXPECT_EQ(probe->config.thread_count, 4);
    EXPECT_EQ(probe->config.target_frame_bytes, 0);
    EXPECT_EQ(probe->config.reserved, 0);
    EXPECT_EQ(probe->callback, &DNxDecoder::OnFrameDecoded);
    EXPECT_EQ(probe->user, &decoder);
  }

  DNxDecoder decoder(&MakeFakeDecoder);
  _OruVideoCodecParam param = Param(1920, 1080);
  param.fourcc = 0;
  // The codec code is the one field that makes the decoder's Init refuse before a codec is
  // requested.
  EXPECT_FALSE(decoder.Init(&param));
  param.fourcc = QO_FOURCC_QOVC;
  EXPECT_FALSE(decoder.Init(&param));  // the factory gives null
  auto refused = QueueDecoder();
  refused->init_result = -2;
  EXPECT_FALSE(decoder.Init(&param));
  EXPECT_TRUE(refused->destroyed);
  auto throwing = QueueDecoder();
  throwing->throw_in_init = true;
  EXPECT_FALSE(decoder.Init(&param));
  EXPECT_TRUE(throwing->destroyed);
  EXPECT_EQ(decoder.codec, nullptr);
  _OruVideoEncodedPacket packet{};
  // No codec is held after the failed Inits, so decoding is refused, again without a message.
  EXPECT_FALSE(decoder.Decode(&packet, FrameCallback{}));
  EXPECT_THAT(g_messages, IsEmpty());
}

// ---------------------------------------------------------------------------
// Decoder: sequencing

struct Pkt {
  uint64_t frame_id;
  uint16_t first;
  uint16_t count = 1;
  bool ok = true;  // ignored packets succeed too; refused ones fail
};

struct SequenceCase {
  const char* name;
  std::vector<Pkt> packets;
  // Compared in full and in order, so a missing reset and a superfluous one both fail.
  std::vector<std::string> events;  // what reaches the codec
};

class DecoderSequenceTest : public AdapterTest,
                            public ::testing::WithParamInterface<SequenceCase> {};

// Plays the packets into a fresh decoder and compares the codec's event list. Each payload is 4
// bytes long, hence the "/4" in the expected events.
TEST_P(DecoderSequenceTest, FeedsOnlyTheExpectedRows) {
  auto probe = QueueDecoder();
  DNxDecoder decoder(&MakeFakeDecoder);
  _OruVideoCodecParam param = Param(1920, 1080);
  ASSERT_TRUE(decoder.Init(&param));
  const uint8_t payload[4] = {1, 2, 3, 4};
  for (const Pkt& p : GetParam().packets) {
    _OruVideoEncodedPacket packet{};
    packet.info.frameId = p.frame_id;
    packet.firstSlice = p.first;
    packet.sliceCount = p.count;
    packet.data = payload;
    packet.size = sizeof payload;
    EXPECT_EQ(decoder.Decode(&packet, FrameCallback{}), p.ok);
  }
  EXPECT_EQ(probe->events, GetParam().events);
}

// The stored identifier starts at 0, so a first frame 0 causes no reset. A new identifier resets
// the codec, but is stored when its packet is at the expected row. In
// LostRowZeroResetsOnEveryPacket rows 1 and 2 of frame 2 are skipped without storing it, so each
// resets again. In RefusedRowZeroOfANewFrame the refused row 0 does store it, and its later
// packets pass without a reset.
INSTANTIATE_TEST_SUITE_P(
    Table, DecoderSequenceTest,
    ::testing::Values(
        SequenceCase{"FirstFrameIdZeroNeedsNoReset", {{0, 0}, {0, 1}}, {"D0/4", "D1/4"}},
        SequenceCase{"FirstFrameIdFiveResets", {{5, 0}, {5, 1}}, {"R", "D0/4", "D1/4"}},
        SequenceCase{"LostPacketDropsRestOfFrame",
                     {{1, 0}, {1, 1}, {1, 3}, {1, 4}, {2, 0}, {2, 1}},
                     {"R", "D0/4", "D1/4", "R", "D0/4", "D1/4"}},
        SequenceCase{"LostRowZeroResetsOnEveryPacket",
                     {{1, 0}, {1, 1}, {2, 1}, {2, 2}, {3, 0}},
                     {"R", "D0/4", "D1/4", "R", "R", "R", "D0/4"}},
        SequenceCase{
            "DuplicateIgnored", {{0, 0}, {0, 1}, {0, 1}, {0, 0}, {0, 2}}, {"D0/4", "D1/4", "D2/4"}},
        SequenceCase{"SameFrameIdTwiceIsNotDecodedAgain",
                     {{4, 0}, {4, 1}, {4, 2}, {4, 0}, {4, 1}, {4, 3}},
                     {"R", "D0/4", "D1/4", "D2/4", "D3/4"}},
        // A packet carries one row: any other count at the expected index
        // ends the frame, which the next identifier starts again.
        SequenceCase{"SliceCountSkippingRowsEndsTheFrame",
                     {{0, 0, 3, false}, {0, 1}, {0, 3}, {1, 0}},
                     {"R", "D0/4"}},
        SequenceCase{"SliceCountZeroEndsTheFrame",
                     {{0, 0}, {0, 1, 0, false}, {0, 1}, {0, 2}, {1, 0}},
                     {"D0/4", "R", "D0/4"}},
        SequenceCase{"SliceCountTwoOnALaterRow",
                     {{6, 0}, {6, 1}, {6, 2, 2, false}, {6, 2}, {6, 4}, {7, 0}},
                     {"R", "D0/4", "D1/4", "R", "D0/4"}},
        SequenceCase{"RefusedRowZeroOfANewFrame",
                     {{0, 0}, {2, 0, 66, false}, {2, 0}, {2, 1}, {3, 0}},
                     {"D0/4", "R", "R", "D0/4"}},
        SequenceCase{"RefusedPacketOutOfSequenceIsOnlyIgnored",
                     {{0, 0}, {0, 5, 0}, {0, 1}},
                     {"D0/4", "D1/4"}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) {
      // Becomes part of the test's name, so each must be unique and made of letters, digits or
      // underscores.
      return std::string(info.param.name);
    });

// An init replaces the codec: the rest of a frame begun before it is ignored
// (the fresh codec has none of its rows), and the next frame decodes. Between
// frames an init changes nothing.
TEST_F(AdapterTest, DecoderInitBetweenPacketsAbandonsTheFrame) {
  auto first = QueueDecoder();
  DNxDecoder decoder(&MakeFakeDecoder);
  _OruVideoCodecParam param = Param(1920, 1080);
  ASSERT_TRUE(decoder.Init(&param));
  const uint8_t payload[2] = {};
  _OruVideoEncodedPacket packet{};
  packet.info.frameId = 9;
  packet.sliceCount = 1;
  packet.data = payload;
  packet.size = 2;
  for (uint16_t row : {0, 1}) {
    packet.firstSlice = row;
    ASSERT_TRUE(decoder.Decode(&packet, FrameCallback{}));
  }
  auto second = QueueDecoder();
  ASSERT_TRUE(decoder.Init(&param));
  EXPECT_TRUE(first->destroyed);
  // The frame identifier outlives the replaced codec; that is how the remaining rows of frame 9
  // are recognised and dropped.
  EXPECT_EQ(decoder.packetInfo.frameId, 9u);
  packet.firstSlice = 2;
  // Row 2 would have been next for the old codec. It is ignored with a successful result, and the
  // new codec sees nothing.
  ASSERT_TRUE(decoder.Decode(&packet, FrameCallback{}));
  EXPECT_THAT(second->events, IsEmpty());
  packet.info.frameId = 10;
  packet.firstSlice = 0;
  ASSERT_TRUE(decoder.Decode(&packet, FrameCallback{}));
  EXPECT_THAT(second->events, ElementsAre("R", "D0/2"));

  // Before any packet, an init keeps the first frame's row 0 acceptable.
  QueueDecoder();
  // The second of two queued probes, so it belongs to the codec made by the second Init; the first
  // one is used up and discarded.
  auto third = QueueDecoder();
  DNxDecoder fresh(&MakeFakeDecoder);
  ASSERT_TRUE(fresh.Init(&param));
  ASSERT_TRUE(fresh.Init(&param));
  // Equal to the initial identifier, so row 0 is decoded without a preceding reset even after two
  // Inits.
  packet.info.frameId = 0;
  ASSERT_TRUE(fresh.Decode(&packet, FrameCallback{}));
  EXPECT_THAT(third->events, ElementsAre("D0/2"));
}

// Packets at the expected index that cannot be one row of the frame: no
// bytes (null payload or not), a size past the codec's int32, or a row count
// other than 1. Each is refused before the codec sees it, stores nothing but
// its frame identifier, and the rest of its frame is ignored.
struct RefusedPacketCase {
  const char* name;
  uint64_t size;
  bool null_data;
  uint16_t count;
};

class DecoderRefusedPacketTest : public AdapterTest,
                                 public ::testing::WithParamInterface<RefusedPacketCase> {};

// Sends a good row 0, then the bad packet once in mid-frame and once as the start of a frame, and
// checks that the decoder recovers at the next identifier each time.
TEST_P(DecoderRefusedPacketTest, EndsTheFrameBeforeTheCodec) {
  const RefusedPacketCase& c = GetParam();
  auto probe = QueueDecoder();
  DNxDecoder decoder(&MakeFakeDecoder);
  _OruVideoCodecParam param = Param(1920, 1080);
  ASSERT_TRUE(decoder.Init(&param));
  const uint8_t payload[4] = {};
  const auto packet_of = [&](uint64_t frame_id, uint16_t row) {
    _OruVideoEncodedPacket packet{};
    packet.info.frameId = frame_id;
    packet.firstSlice = row;
    packet.sliceCount = 1;
    packet.data = payload;
    packet.size = sizeof payload;
    return packet;
  };
  const auto bad_of = [&](uint64_t frame_id, uint16_t row) {
    _OruVideoEncodedPacket packet = packet_of(frame_id, row);
    packet.size = c.size;
    packet.sliceCount = c.count;
    if (c.null_data) packet.data = nullptr;
    // Marks the refused header: if the adapter stored it, the byte checked below would be 0x77 and
    // not 0.
    std::memset(packet.info.reserved0, 0x77, sizeof packet.info.reserved0);
    return packet;
  };
  auto held = std::make_shared<int>(0);
  auto offered = std::make_shared<int>(0);
  _OruVideoEncodedPacket packet = packet_of(3, 0);
  ASSERT_TRUE(decoder.Decode(&packet, [held](const _OruVideoImageFrame*) { return 0; }));

  // Row 1 refused: the callback and header stay, the frame is over.
  packet = bad_of(3, 1);
  EXPECT_FALSE(decoder.Decode(&packet, [offered](const _OruVideoImageFrame*) { return 0; }));
  // This variable and the callback still stored from row 0. The offered callback has one owner
  // left, so the adapter did not keep it.
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_EQ(offered.use_count(), 1);
  EXPECT_EQ(decoder.packetInfo.reserved0[0], 0);
  for (const uint16_t row : {1, 2}) {
    packet = packet_of(3, row);
    EXPECT_TRUE(decoder.Decode(&packet, FrameCallback{}));  // ignored
  }
  // Row 0 of a new frame refused: no row of that frame is taken.
  packet = bad_of(4, 0);
  EXPECT_FALSE(decoder.Decode(&packet, FrameCallback{}));
  // The identifier is taken over even from a refused packet, so the good packets of frame 4 below
  // count as its remainder and are ignored.
  EXPECT_EQ(decoder.packetInfo.frameId, 4u);
  for (const uint16_t row : {0, 1}) {
    packet = packet_of(4, row);
    EXPECT_TRUE(decoder.Decode(&packet, FrameCallback{}));
  }
  packet = packet_of(5, 0);
  EXPECT_TRUE(decoder.Decode(&packet, FrameCallback{}));
  // Frame 3: reset and row 0. Frame 4: the reset alone, since its row 0 was refused. Frame 5:
  // reset and row 0 again. No bad packet shows up as a decode call.
  EXPECT_THAT(probe->events, ElementsAre("R", "D0/4", "R", "R", "D0/4"));
}

// The sizes must be checked in 64 bits. Cut to int32, 0x80000000 would turn negative, 0x100000000
// would become 0, 0x100000010 a plausible 16, and all ones -1.
INSTANTIATE_TEST_SUITE_P(
    Table, DecoderRefusedPacketTest,
    ::testing::Values(RefusedPacketCase{"NullPayload", 4, true, 1},
                      RefusedPacketCase{"NullPayloadNoBytes", 0, true, 1},
                      RefusedPacketCase{"NoBytes", 0, false, 1},
                      RefusedPacketCase{"SizeTwoTo31", 0x80000000ull, false, 1},
                      RefusedPacketCase{"SizeTwoTo32", 0x100000000ull, false, 1},
                      RefusedPacketCase{"SizeTwoTo32PlusSixteen", 0x100000010ull, false, 1},
                      RefusedPacketCase{"SizeAllOnes", ~0ull, false, 1},
                      RefusedPacketCase{"NoRow", 4, false, 0},
                      RefusedPacketCase{"TwoRows", 4, false, 2},
                      RefusedPacketCase{"AllRows", 4, false, 0xFFFF}),
    [](const ::testing::TestParamInfo<RefusedPacketCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(AdapterTest, DecoderPassesInt32SizesAndMapsFailures) {
  auto probe = QueueDecoder();
  DNxDecoder decoder(&MakeFakeDecoder);
  _OruVideoCodecParam param = Param(1920, 1080);
  ASSERT_TRUE(decoder.Init(&param));
  const uint8_t payload[16] = {};
  _OruVideoEncodedPacket packet{};
  packet.sliceCount = 1;
  packet.data = payload;
  packet.size = 1;
  EXPECT_TRUE(decoder.Decode(&packet, FrameCallback{}));
  EXPECT_EQ(probe->last_data, payload);

  packet.firstSlice = 1;
  // The largest size the adapter lets through. The real payload has 16 bytes, which works here
  // because the fake never reads the data.
  packet.size = 0x7FFFFFFFull;  // the codec's own size check refuses it
  probe->decode_result = -2;
  EXPECT_FALSE(decoder.Decode(&packet, FrameCallback{}));
  EXPECT_THAT(probe->events, ElementsAre("D0/1", "D1/2147483647"));
}

// An exception while decoding costs the current frame but not the codec, unlike in the encoder:
// the next identifier resets the same codec and decoding goes on.
TEST_F(AdapterTest, DecoderCodecExceptionAbandonsTheFrame) {
  auto probe = QueueDecoder();
  DNxDecoder decoder(&MakeFakeDecoder);
  _OruVideoCodecParam param = Param(1920, 1080);
  ASSERT_TRUE(decoder.Init(&param));
  const uint8_t payload[4] = {};
  _OruVideoEncodedPacket packet{};
  packet.sliceCount = 1;
  packet.data = payload;
  packet.size = 4;
  probe->throw_in_decode = true;
  EXPECT_FALSE(decoder.Decode(&packet, FrameCallback{}));
  probe->throw_in_decode = false;
  packet.firstSlice = 1;
  EXPECT_TRUE(decoder.Decode(&packet, FrameCallback{}));  // rest of the frame ignored
  packet.info.frameId = 1;
  packet.firstSlice = 0;
  EXPECT_TRUE(decoder.Decode(&packet, FrameCallback{}));
  EXPECT_THAT(probe->events, ElementsAre("D0/4", "R", "D0/4"));
  EXPECT_NE(decoder.codec, nullptr);
}

// ---------------------------------------------------------------------------
// Decoder: frame records and the callback

struct DecoderFixture : AdapterTest {
  std::shared_ptr<DecoderProbe> probe;
  DNxDecoder decoder{&MakeFakeDecoder};
  uint8_t planes[3][16] = {};
  const uint8_t payload[8] = {};
  std::vector<_OruVideoImageFrame> frames;

  void SetUp() override {
    // Has to come first: the base class empties the probe queues and would discard a decoder
    // queued before it.
    AdapterTest::SetUp();
    probe = QueueDecoder();
    _OruVideoCodecParam param = Param(1920, 1080);
    ASSERT_TRUE(decoder.Init(&param));
    probe->last_index = 2;
    // Distinct plane addresses and unequal chroma strides (960 and 962), so a mix-up between the
    // planes shows in the frame record.
    probe->picture =
        LowlatencyPicture{planes[0], planes[1], planes[2], 1920, 960, 962, 1920, 1080, 0};
  }
  _OruVideoEncodedPacket Packet(uint16_t row, uint32_t frame_flag, uint64_t frame_id = 1) {
    _OruVideoEncodedPacket packet;
    // Filler in the fields not set below, so the test does not rely on them being zero.
    std::memset(&packet, 0x5A, sizeof packet);
    packet.info = PatternInfo(1920, 1080, frame_id);
    packet.info.frameFlag = frame_flag;
    packet.info.reserved0[0] = static_cast<uint8_t>(row);  // tells packets apart
    packet.firstSlice = row;
    packet.sliceCount = 1;
    packet.data = payload;
    packet.size = sizeof payload;
    return packet;
  }
  FrameCallback Collect() {
    return [this](const _OruVideoImageFrame* frame) {
      frames.push_back(*frame);
      return 12345;  // ignored
    };
  }
};

TEST_F(DecoderFixture, FrameRecordFilledByteByByte) {
  struct Case {
    int32_t format;
    uint32_t frame_flag;
    uint32_t expected_flag;
    uint32_t pixel_format;
  };
  // A flag of zero stays zero and any other value tried, 7 or 0x80000000, becomes 3. Sample format
  // 0 maps to 422p and 1 to p10l.
  const Case cases[] = {
      {0, 7, 3, QO_FOURCC_422P},
      {1, 0, 0, QO_FOURCC_P10L},
      {0, 0x80000000u, 3, QO_FOURCC_422P},
  };
  // Raised for each case, because rows repeated under the same identifier would be ignored as
  // duplicates.
  uint64_t frame_id = 1;
  for (const Case& c : cases) {
    frames.clear();
    probe->picture.format = c.format;
    for (uint16_t row = 0; row < 3; ++row) {
      // The flag is set in the last row's packet alone, so the frame record shows which packet's
      // header was used.
      _OruVideoEncodedPacket packet = Packet(row, row == 2 ? c.frame_flag : 0, frame_id);
      ASSERT_TRUE(decoder.Decode(&packet, Collect()));
    }
    ++frame_id;
    ASSERT_EQ(frames.size(), 1u);
    const _OruVideoImageFrame& frame = frames[0];
    // The header of the packet that carried the last row, with the flag rewritten.
    _OruVideoFrameInfo expected = Packet(2, c.frame_flag, frame_id - 1).info;
    expected.frameFlag = c.expected_flag;
    EXPECT_EQ(std::memcmp(&frame.info, &expected, sizeof expected), 0);
    EXPECT_EQ(frame.plane[0], planes[0]);
    EXPECT_EQ(frame.plane[1], planes[1]);
    EXPECT_EQ(frame.plane[2], planes[2]);
    EXPECT_EQ(frame.plane[3], nullptr);
    EXPECT_THAT(frame.stride, ElementsAre(1920, 960, 962, 0));
    EXPECT_EQ(frame.pixelFormat, c.pixel_format);
    const uint8_t zeros[44] = {};
    EXPECT_EQ(std::memcmp(frame.reserved, zeros, sizeof zeros), 0);
  }

  // A picture in another sample format is not delivered.
  frames.clear();
  probe->picture.format = 2;
  for (uint16_t row = 0; row < 3; ++row) {
    _OruVideoEncodedPacket packet = Packet(row, 0, 10);
    // Decode still reports success: the unknown sample format suppresses the callback, not the
    // result.
    ASSERT_TRUE(decoder.Decode(&packet, Collect()));
  }
  EXPECT_THAT(frames, IsEmpty());
}

TEST_F(DecoderFixture, CallbackTakenOverOnlyByAcceptedPackets) {
  int from_first = 0;
  int from_ignored = 0;
  int from_last = 0;
  _OruVideoEncodedPacket packet = Packet(0, 0);
  ASSERT_TRUE(decoder.Decode(&packet, [&](const _OruVideoImageFrame*) { return ++from_first; }));
  packet = Packet(1, 0);
  ASSERT_TRUE(decoder.Decode(&packet, FrameCallback{}));  // accepted: empties the callback
  packet = Packet(1, 0);
  // Row 2 is expected now, so this repeat is dropped and its callback must not be stored.
  ASSERT_TRUE(decoder.Decode(&packet, [&](const _OruVideoImageFrame*) { return ++from_ignored; }));
  packet = Packet(2, 0);
  // The callback passed with the last row is the one that runs, which requires storing it before
  // the codec is called.
  ASSERT_TRUE(decoder.Decode(&packet, [&](const _OruVideoImageFrame*) { return ++from_last; }));
  EXPECT_EQ(from_first, 0);
  EXPECT_EQ(from_ignored, 0);
  EXPECT_EQ(from_last, 1);

  // A throwing host callback does not unwind the codec.
  packet = Packet(0, 0, 2);
  ASSERT_TRUE(decoder.Decode(&packet, FrameCallback{}));
  packet = Packet(1, 0, 2);
  ASSERT_TRUE(decoder.Decode(&packet, FrameCallback{}));
  packet = Packet(2, 0, 2);
  // The picture counts as decoded although the host's handler failed, so the result stays true.
  EXPECT_TRUE(decoder.Decode(&packet, [](const _OruVideoImageFrame*) -> int32_t {
    throw std::runtime_error("host fault");
  }));
  // Without an adapter to deliver to, the callback returns 0; the encoder's counterpart returns 1
  // in the same situation.
  EXPECT_EQ(DNxDecoder::OnFrameDecoded(&probe->picture, nullptr), 0);
}

}  // namespace
