// The plug-in as a host sees it: the built library loaded at run time, its
// three exports resolved by name, and everything driven through the returned
// records and the public header alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "QoCodecPlugin.h"
#include "qo_host.h"
#include "test_picture.h"

// Failure messages show result codes as numbers.
void PrintTo(OruVideoResult result, std::ostream* os) { *os << static_cast<int32_t>(result); }

namespace {

using qo_test::MakePicture;
using qo_test::PictureKind;
using qo_test::TestPicture;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// Loading

struct Plugin {
  qo_host::Library library{QO_PLUGIN_PATH};
  qo_host::Exports exports = qo_host::FindExports(library);
};

// Loaded once for the whole program: every handle is freed by its test.
const Plugin& P() {
  static const Plugin plugin;
  return plugin;
}

// A handle of the loaded library whose free must succeed.
template <class Base>
class Checked : public Base {
 public:
  using Base::Base;
  ~Checked() {
    if (this->Valid()) {
      EXPECT_EQ(this->Free(), OruVideoResult::Ok);
    }
  }
};

class Encoder : public Checked<qo_host::Encoder> {
 public:
  Encoder() : Checked(P().exports.encode_alloc) {}
};

class Decoder : public Checked<qo_host::Decoder> {
 public:
  Decoder() : Checked(P().exports.decode_alloc) {}
};

// ---------------------------------------------------------------------------
// Host-side records and callbacks

using qo_host::Param;
using StoredPacket = qo_host::StoredPacket;

int32_t StorePacket(const _OruVideoEncodedPacket* packet, void* user) {
  qo_host::StorePacket(packet, user);
  return -1;  // results are ignored
}

struct Received {
  int width = 0;
  int height = 0;
  bool ten_bit = false;
  std::vector<_OruVideoImageFrame> records;
  std::vector<TestPicture> pictures;
};

int32_t StoreFrame(const _OruVideoImageFrame* frame, void* user) {
  auto& out = *static_cast<Received*>(user);
  out.records.push_back(*frame);
  out.pictures.push_back(qo_test::CopyFrame(*frame, out.width, out.height, out.ten_bit));
  return 77;
}

struct LoggedMessage {
  int level;
  std::string text;
};
std::vector<LoggedMessage> g_messages;

void CaptureLog(int32_t level, const char* text, int32_t length) {
  g_messages.push_back({level, std::string(text, static_cast<size_t>(length))});
}

// A plug-in message logged from DNxCodec at `line`: `text`, then the source
// suffix.
void ExpectMessage(const LoggedMessage& message, const std::string& text, int line) {
  EXPECT_EQ(message.level, 3);
  EXPECT_EQ(message.text.rfind(text + "\n>", 0), 0u) << message.text;
  EXPECT_THAT(message.text, EndsWith("DNxCodec.cpp(" + std::to_string(line) + ", 0)"));
}

// Installs the capture for one test and removes it afterwards.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(P().library.Loaded()) << QO_PLUGIN_PATH;
    ASSERT_NE(P().exports.set_logging, nullptr);
    ASSERT_NE(P().exports.encode_alloc, nullptr);
    ASSERT_NE(P().exports.decode_alloc, nullptr);
    g_messages.clear();
    P().exports.set_logging(&CaptureLog);
  }
  void TearDown() override { P().exports.set_logging(nullptr); }
};

// ---------------------------------------------------------------------------
// Exports

#if defined(_WIN32)
std::vector<std::string> ExportedNames(const qo_host::Library& library) {
  // The export directory of the loaded image.
  const auto* base = static_cast<const uint8_t*>(library.Module());
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  std::vector<std::string> result;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    result.emplace_back(reinterpret_cast<const char*>(base + names[i]));
  }
  EXPECT_EQ(exports->NumberOfFunctions, 3u);
  return result;
}
#endif

TEST_F(HostTest, ExportsExactlyTheThreeEntryPoints) {
#if defined(_WIN32)
  const std::vector<std::string> names = ExportedNames(P().library);
  EXPECT_THAT(names, ElementsAre("SetLogging", "VideoDecodeAlloc", "VideoEncodeAlloc"));
#else
  const std::string command =
      std::string("nm -D --defined-only '") + QO_PLUGIN_PATH + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    char type[8] = {};
    char name[400] = {};
    // "<address> <type> <name>"
    if (std::sscanf(line, "%*s %7s %399s", type, name) == 2) names.insert(name);
  }
  const int status = pclose(pipe.release());
  if (status != 0 && names.empty()) GTEST_SKIP() << "nm is not available";
  EXPECT_THAT(names, ElementsAre("SetLogging", "VideoDecodeAlloc", "VideoEncodeAlloc"));
#endif
}

TEST_F(HostTest, AllocReturnsEmptyRecordUnlessCodecCode) {
  const uint32_t refused[] = {0, QO_FOURCC_422P, QO_FOURCC_P10L,
                              0x63766F71u /* "qovc" in memory order */};
  for (const uint32_t code : refused) {
    for (const OruVideoAllocFn alloc : {P().exports.encode_alloc, P().exports.decode_alloc}) {
      const _OruVideoCodecOps ops = alloc(code);
      EXPECT_EQ(ops.handle, nullptr);
      EXPECT_EQ(ops.init, nullptr);
      EXPECT_EQ(ops.process.encode, nullptr);
      EXPECT_EQ(ops.free, nullptr);
    }
  }
  // Filled records: a new handle each time, the same functions per kind; free
  // right after allocation is fine.
  const _OruVideoCodecOps e1 = P().exports.encode_alloc(QO_FOURCC_QOVC);
  const _OruVideoCodecOps e2 = P().exports.encode_alloc(QO_FOURCC_QOVC);
  const _OruVideoCodecOps d1 = P().exports.decode_alloc(QO_FOURCC_QOVC);
  for (const _OruVideoCodecOps* ops : {&e1, &e2, &d1}) {
    EXPECT_NE(ops->handle, nullptr);
    EXPECT_NE(ops->init, nullptr);
    EXPECT_NE(ops->process.encode, nullptr);
    EXPECT_NE(ops->free, nullptr);
  }
  EXPECT_NE(e1.handle, e2.handle);
  EXPECT_EQ(e1.init, e2.init);
  EXPECT_EQ(e1.process.encode, e2.process.encode);
  EXPECT_EQ(e1.free, e2.free);
  EXPECT_NE(e1.init, d1.init);
  EXPECT_NE(e1.free, d1.free);
  EXPECT_EQ(e1.free(e1.handle), OruVideoResult::Ok);
  EXPECT_EQ(e2.free(e2.handle), OruVideoResult::Ok);
  EXPECT_EQ(d1.free(d1.handle), OruVideoResult::Ok);
}

TEST_F(HostTest, NullArgumentsAndProcessBeforeInit) {
  Encoder encoder;
  Decoder decoder;
  const _OruVideoCodecOps& e = encoder.Ops();
  const _OruVideoCodecOps& d = decoder.Ops();
  const _OruVideoCodecParam param = Param(1280, 720, QO_FOURCC_422P);
  TestPicture picture = MakePicture(PictureKind::Smooth, 1280, 720, false);
  const _OruVideoImageFrame frame = picture.Frame(1);
  const uint8_t payload[4] = {};
  _OruVideoEncodedPacket packet{};
  packet.data = payload;
  packet.size = sizeof payload;
  packet.sliceCount = 1;

  constexpr OruVideoResult kInvalid = OruVideoResult::InvalidArgument;
  EXPECT_EQ(e.init(nullptr, &param), kInvalid);
  EXPECT_EQ(e.init(e.handle, nullptr), kInvalid);
  EXPECT_EQ(e.process.encode(nullptr, &frame, &StorePacket, nullptr), kInvalid);
  EXPECT_EQ(e.process.encode(e.handle, nullptr, &StorePacket, nullptr), kInvalid);
  EXPECT_EQ(e.free(nullptr), kInvalid);
  EXPECT_EQ(d.init(nullptr, &param), kInvalid);
  EXPECT_EQ(d.init(d.handle, nullptr), kInvalid);
  EXPECT_EQ(d.process.decode(nullptr, &packet, &StoreFrame, nullptr), kInvalid);
  EXPECT_EQ(d.process.decode(d.handle, nullptr, &StoreFrame, nullptr), kInvalid);
  EXPECT_EQ(d.free(nullptr), kInvalid);

  EXPECT_EQ(encoder.Encode(frame, nullptr, nullptr), OruVideoResult::EncodeFailed);
  EXPECT_EQ(decoder.Decode(packet, nullptr, nullptr), OruVideoResult::DecodeFailed);
  EXPECT_THAT(g_messages, IsEmpty());

  // The null calls left both handles untouched: they configure and run.
  std::vector<StoredPacket> packets;
  ASSERT_EQ(encoder.Init(param), OruVideoResult::Ok);
  ASSERT_EQ(encoder.Encode(frame, &StorePacket, &packets), OruVideoResult::Ok);
  EXPECT_EQ(packets.size(), 45u);
}

// ---------------------------------------------------------------------------
// Init refusals and their messages

TEST_F(HostTest, RefusedInitsAndTheirMessages) {
  struct Case {
    _OruVideoCodecParam param;
    const char* message;  // null: refused without a message
    int line;
  };
  _OruVideoCodecParam swapped_code = Param(1920, 1080, QO_FOURCC_422P);
  swapped_code.fourcc = 0x63766F71u;
  const Case cases[] = {
      {Param(1920, 1080, 0), "#QoCodec DN only support pixel format is 422p 422p10, so not 0.", 48},
      {Param(1920, 1080, 0x12345678),
       "#QoCodec DN only support pixel format is 422p 422p10, so not 305419896.", 48},
      {Param(16, 1080, QO_FOURCC_422P), "#QoCodec DN not support 16x1080.", 53},
      {Param(1000, 1080, QO_FOURCC_422P), "#QoCodec DN not support 1000x1080.", 58},
      {Param(1920, 1077, QO_FOURCC_422P), "#QoCodec DN not support 1920x1077.", 58},
      {Param(1920, 1080, QO_FOURCC_422P, false, 145000, 25, 0), "#QoCodec DN not support fps 25/0.",
       63},
      // 8,388,800 bytes a frame: more than the output buffer holds.
      {Param(3840, 2160, QO_FOURCC_P10L, false, 2013312, 30, 1),
       "#QoCodec DN not support bitrate 2013312 at fps 30/1, frame size 8388800 > 8388600.", 65},
      // 95 rows of 512 groups, 174 bytes each at the coarsest quantiser.
      {Param(65536, 1520, QO_FOURCC_422P),
       "#QoCodec DN not support 65536x1520, a frame at the coarsest quantiser may take 8463368 > "
       "8388608 bytes.",
       76},
      // Refused by the codec: no compression ID, or no byte target for 10-bit.
      {swapped_code, nullptr, 0},
      {Param(1280, 720, QO_FOURCC_422P, true), nullptr, 0},
      {Param(1280, 720, QO_FOURCC_P10L), nullptr, 0},
      {Param(1440, 1080, QO_FOURCC_P10B), nullptr, 0},
      {Param(1920, 1080, QO_FOURCC_P10L, false, 0), nullptr, 0},
      // Sizes beyond what the codec can hold in its buffers.
      {Param(1920, 0xFFFFFFF0u, QO_FOURCC_422P), nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "codec refusal");
    g_messages.clear();
    Encoder encoder;
    EXPECT_EQ(encoder.Init(c.param), OruVideoResult::InitFailed);
    if (c.message == nullptr) {
      EXPECT_THAT(g_messages, IsEmpty());
    } else {
      ASSERT_EQ(g_messages.size(), 1u);
      ExpectMessage(g_messages[0], c.message, c.line);
    }
  }

  // Without a log callback nothing is delivered and nothing fails.
  g_messages.clear();
  P().exports.set_logging(nullptr);
  Encoder encoder;
  EXPECT_EQ(encoder.Init(Param(1920, 1080, 0)), OruVideoResult::InitFailed);
  EXPECT_THAT(g_messages, IsEmpty());

  // The decoder accepts any frame rate and bit rate, and refuses only what
  // the codec cannot decode, silently.
  P().exports.set_logging(&CaptureLog);
  Decoder decoder;
  EXPECT_EQ(decoder.Init(Param(1280, 720, QO_FOURCC_422P, false, 0, 0, 0)), OruVideoResult::Ok);
  EXPECT_EQ(decoder.Init(Param(1280, 720, QO_FOURCC_P10L)), OruVideoResult::InitFailed);
  EXPECT_EQ(decoder.Init(Param(1280, 720, QO_FOURCC_422P, true)), OruVideoResult::InitFailed);
  EXPECT_THAT(g_messages, IsEmpty());
}

TEST_F(HostTest, RefusedFramesAndUnconfiguredHandles) {
  TestPicture picture8 = MakePicture(PictureKind::Smooth, 1920, 1080, false);
  TestPicture picture10 = MakePicture(PictureKind::Smooth, 1920, 1080, true);
  std::vector<StoredPacket> packets;

  // A p10b encoder refuses every frame: a p10l one for its format, a p10b
  // one for having no sample format.
  Encoder p10b;
  ASSERT_EQ(p10b.Init(Param(1920, 1080, QO_FOURCC_P10B)), OruVideoResult::Ok);
  _OruVideoImageFrame frame = picture10.Frame(1);
  EXPECT_EQ(p10b.Encode(frame, &StorePacket, &packets), OruVideoResult::EncodeFailed);
  frame.pixelFormat = QO_FOURCC_P10B;
  EXPECT_EQ(p10b.Encode(frame, &StorePacket, &packets), OruVideoResult::EncodeFailed);

  // A frame in the other sample format is refused; a broken frame is the
  // codec's refusal. Each says why.
  Encoder encoder;
  ASSERT_EQ(encoder.Init(Param(1920, 1080, QO_FOURCC_P10L, false, 220000, 25, 1)),
            OruVideoResult::Ok);
  EXPECT_EQ(encoder.Encode(picture8.Frame(1), &StorePacket, &packets),
            OruVideoResult::EncodeFailed);
  frame = picture10.Frame(1);
  frame.plane[2] = nullptr;
  EXPECT_EQ(encoder.Encode(frame, &StorePacket, &packets), OruVideoResult::EncodeFailed);
  const std::pair<const char*, int> expected[] = {
      {"#QoCodec DN frame pixel format 1882271852 differs from the init format 1882271842.", 107},
      {"#QoCodec DN can not encode pixel format 1882271842 frames, only 422p and p10l.", 114},
      {"#QoCodec DN frame pixel format 875704944 differs from the init format 1882271852.", 107},
      {"#QoCodec The Qo encode failed -2.", 127},
  };
  ASSERT_EQ(g_messages.size(), std::size(expected));
  for (size_t i = 0; i < g_messages.size(); ++i)
    ExpectMessage(g_messages[i], expected[i].first, expected[i].second);
  frame = picture10.Frame(1);
  frame.stride[0] = 1920;  // half a row of 16-bit samples
  EXPECT_EQ(encoder.Encode(frame, &StorePacket, &packets), OruVideoResult::EncodeFailed);
  EXPECT_TRUE(packets.empty());

  // An init the codec refuses after a success leaves the handle unconfigured.
  ASSERT_EQ(encoder.Encode(picture10.Frame(2), nullptr, nullptr), OruVideoResult::Ok);
  EXPECT_EQ(encoder.Init(Param(1280, 1080, QO_FOURCC_P10L)), OruVideoResult::InitFailed);
  EXPECT_EQ(encoder.Encode(picture10.Frame(3), &StorePacket, &packets),
            OruVideoResult::EncodeFailed);
  EXPECT_TRUE(packets.empty());
  // A refused check, by contrast, keeps the codec a handle has.
  ASSERT_EQ(encoder.Init(Param(1920, 1080, QO_FOURCC_422P)), OruVideoResult::Ok);
  EXPECT_EQ(encoder.Init(Param(1920, 1080, 0)), OruVideoResult::InitFailed);
  EXPECT_EQ(encoder.Encode(picture8.Frame(4), &StorePacket, &packets), OruVideoResult::Ok);
  EXPECT_EQ(packets.size(), 68u);

  Decoder decoder;
  ASSERT_EQ(decoder.Init(Param(1920, 1080, QO_FOURCC_422P)), OruVideoResult::Ok);
  EXPECT_EQ(decoder.Init(Param(1000, 1080, QO_FOURCC_P10L)), OruVideoResult::InitFailed);
  const _OruVideoEncodedPacket record = packets[0].Record();
  EXPECT_EQ(decoder.Decode(record, nullptr, nullptr), OruVideoResult::DecodeFailed);
}

// ---------------------------------------------------------------------------
// Round trips

struct RoundTripCase {
  const char* name;
  int width;
  int height;
  bool interlaced;
  bool ten_bit;
  PictureKind kind;
  uint32_t kbps;
  uint32_t rate_num;
  uint32_t rate_den;
  int frames;
  double min_psnr_y;
  double min_psnr_c;
};

std::ostream& operator<<(std::ostream& os, const RoundTripCase& c) { return os << c.name; }

class RoundTripTest : public HostTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Encodes frames through one handle, decodes them through another, and checks
// every packet and frame record a host receives.
TEST_P(RoundTripTest, PacketsFramesAndQuality) {
  const RoundTripCase& c = GetParam();
  const uint32_t format = c.ten_bit ? QO_FOURCC_P10L : QO_FOURCC_422P;
  Encoder encoder;
  ASSERT_EQ(
      encoder.Init(Param(c.width, c.height, format, c.interlaced, c.kbps, c.rate_num, c.rate_den)),
      OruVideoResult::Ok);
  Decoder decoder;
  // p10b is a 10-bit init format too; frame rate and bit rate are not read.
  ASSERT_EQ(decoder.Init(Param(c.width, c.height, c.ten_bit ? QO_FOURCC_P10B : QO_FOURCC_422P,
                               c.interlaced, 0, 0, 0)),
            OruVideoResult::Ok);

  const int rows = (c.height + 15) / 16;
  const int coded_rows = c.interlaced ? (rows / 2) * 2 : rows;
  Received received{c.width, c.height, c.ten_bit, {}, {}};
  for (int f = 0; f < c.frames; ++f) {
    SCOPED_TRACE(f);
    const TestPicture source = MakePicture(c.kind, c.width, c.height, c.ten_bit, f);
    TestPicture input = source;
    _OruVideoImageFrame frame = input.Frame(0x0123456789ABCDEFull + f);
    // Header bytes the plug-in does not interpret must come back unchanged.
    for (size_t i = 0; i < sizeof frame.info.reserved3; ++i)
      frame.info.reserved3[i] = static_cast<uint8_t>(i + 1);
    frame.info.reserved0[1] = 0x42;
    frame.info.reserved2[11] = 0x99;
    frame.info.packetFlag = 0xDEAD;
    frame.info.frameFlag = f == 0 ? 5 : 0;

    std::vector<StoredPacket> packets;
    ASSERT_EQ(encoder.Encode(frame, &StorePacket, &packets), OruVideoResult::Ok);
    ASSERT_EQ(packets.size(), static_cast<size_t>(coded_rows));
    uint64_t coded_bytes = 0;
    for (size_t s = 0; s < packets.size(); ++s) {
      const _OruVideoEncodedPacket& p = packets[s].record;
      _OruVideoFrameInfo expected = frame.info;
      expected.packetFlag = 1;
      ASSERT_EQ(std::memcmp(&p.info, &expected, sizeof expected), 0) << "row " << s;
      EXPECT_EQ(p.firstSlice, s);
      EXPECT_EQ(p.totalSlices, rows);
      EXPECT_EQ(p.sliceCount, 1);
      EXPECT_EQ(p.pixelFormat, format);
      EXPECT_GT(p.size, 0u);
      const uint8_t zeros[18] = {};
      EXPECT_EQ(std::memcmp(p.reserved0, zeros, sizeof p.reserved0), 0);
      EXPECT_EQ(std::memcmp(p.reserved1, zeros, sizeof p.reserved1), 0);
      coded_bytes += p.size;
    }
    EXPECT_LT(coded_bytes, 8388608u - 8);

    // The frame arrives inside the call for the last row, and only then.
    for (size_t s = 0; s < packets.size(); ++s) {
      const size_t before = received.records.size();
      ASSERT_EQ(decoder.Decode(packets[s].Record(), &StoreFrame, &received), OruVideoResult::Ok);
      EXPECT_EQ(received.records.size(), before + (s + 1 == packets.size() ? 1 : 0)) << "row " << s;
    }
    ASSERT_EQ(received.records.size(), static_cast<size_t>(f + 1));
    const _OruVideoImageFrame& out = received.records.back();
    _OruVideoFrameInfo expected = packets.back().record.info;
    expected.frameFlag = f == 0 ? 3 : 0;
    EXPECT_EQ(std::memcmp(&out.info, &expected, sizeof expected), 0);
    EXPECT_EQ(out.pixelFormat, format);
    const int b = c.ten_bit ? 2 : 1;
    EXPECT_THAT(out.stride, ElementsAre(c.width * b, c.width / 2 * b, c.width / 2 * b, 0));
    EXPECT_EQ(out.plane[3], nullptr);
    const uint8_t zeros[44] = {};
    EXPECT_EQ(std::memcmp(out.reserved, zeros, sizeof zeros), 0);

    // Interlaced pictures with an odd row count leave their last 16 lines uncoded.
    const qo_test::Psnr psnr = qo_test::ComparePictures(source, received.pictures.back());
    RecordProperty("psnr_y_" + std::to_string(f), std::to_string(psnr.y));
    EXPECT_GE(psnr.y, c.min_psnr_y) << "coded bytes " << coded_bytes;
    EXPECT_GE(psnr.cb, c.min_psnr_c);
    EXPECT_GE(psnr.cr, c.min_psnr_c);
    std::printf("[ psnr ] %s frame %d: %llu bytes, Y %.2f Cb %.2f Cr %.2f dB\n", c.name, f,
                static_cast<unsigned long long>(coded_bytes), psnr.y, psnr.cb, psnr.cr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoundTripTest,
    ::testing::Values(
        // Two frames where the second one's start quantiser and frame flag 0 matter.
        RoundTripCase{"p1080_8bit", 1920, 1080, false, false, PictureKind::Detailed, 145000, 30000,
                      1001, 2, 39, 39},
        RoundTripCase{"p1080_10bit", 1920, 1080, false, true, PictureKind::Detailed, 220000, 25, 1,
                      2, 44.5, 41},
        RoundTripCase{"i1080_8bit", 1920, 1080, true, false, PictureKind::Detailed, 145000, 30000,
                      1001, 2, 39, 39},
        RoundTripCase{"i1080_10bit", 1920, 1080, true, true, PictureKind::Detailed, 185000, 30000,
                      1001, 2, 40.5, 40.5},
        RoundTripCase{"p2160_8bit", 3840, 2160, false, false, PictureKind::Detailed, 580000, 30000,
                      1001, 1, 38.5, 39},
        RoundTripCase{"p2160_10bit", 3840, 2160, false, true, PictureKind::Detailed, 880000, 25, 1,
                      1, 44.5, 41},
        RoundTripCase{"p720_8bit", 1280, 720, false, false, PictureKind::Detailed, 90000, 60000,
                      1001, 1, 37.5, 38.5},
        RoundTripCase{"p1080_1440_8bit", 1440, 1080, false, false, PictureKind::Smooth, 100000, 25,
                      1, 1, 52, 53},
        RoundTripCase{"p540_8bit", 960, 540, false, false, PictureKind::Detailed, 45000, 30, 1, 1,
                      40, 39.5}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Decoder sequencing with real rows

class SequencingTest : public HostTest {
 protected:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;
  static constexpr int kRows = 45;

  void SetUp() override {
    HostTest::SetUp();
    Encoder encoder;
    ASSERT_EQ(encoder.Init(Param(kWidth, kHeight, QO_FOURCC_422P, false, 90000, 60, 1)),
              OruVideoResult::Ok);
    source_ =
        std::make_unique<TestPicture>(MakePicture(PictureKind::Detailed, kWidth, kHeight, false));
    ASSERT_EQ(encoder.Encode(source_->Frame(0), &StorePacket, &rows_), OruVideoResult::Ok);
    ASSERT_EQ(rows_.size(), static_cast<size_t>(kRows));
    ASSERT_EQ(decoder_.Init(Param(kWidth, kHeight, QO_FOURCC_422P)), OruVideoResult::Ok);
  }

  // Sends the listed rows of the coded picture under one frame identifier.
  void Send(uint64_t frame_id, const std::vector<int>& row_list) {
    for (const int row : row_list) {
      _OruVideoEncodedPacket packet = rows_[static_cast<size_t>(row)].Record();
      packet.info.frameId = frame_id;
      ASSERT_EQ(decoder_.Decode(packet, &StoreFrame, &received_), OruVideoResult::Ok)
          << "row " << row;
    }
  }
  static std::vector<int> Rows(int first, int end) {
    std::vector<int> list;
    for (int r = first; r < end; ++r) list.push_back(r);
    return list;
  }
  size_t Delivered() const { return received_.records.size(); }
  double LastPsnrY() const {
    return qo_test::ComparePictures(*source_, received_.pictures.back()).y;
  }

  std::unique_ptr<TestPicture> source_;
  std::vector<StoredPacket> rows_;
  Decoder decoder_;
  Received received_{kWidth, kHeight, false, {}, {}};
};

TEST_F(SequencingTest, LostDuplicateAndRepeatedFrames) {
  // A lost packet: the rest of the frame is ignored and nothing is delivered.
  std::vector<int> lost = Rows(0, kRows);
  lost.erase(lost.begin() + 10);
  Send(1, lost);
  EXPECT_EQ(Delivered(), 0u);

  // The next frame identifier decodes in full.
  Send(2, Rows(0, kRows));
  ASSERT_EQ(Delivered(), 1u);
  EXPECT_EQ(received_.records[0].info.frameId, 2u);
  const double reference_psnr = LastPsnrY();
  EXPECT_GT(reference_psnr, 36);

  // Row 0 lost: that frame is never delivered; the one after it is.
  Send(3, Rows(1, kRows));
  EXPECT_EQ(Delivered(), 1u);
  Send(4, Rows(0, kRows));
  ASSERT_EQ(Delivered(), 2u);
  EXPECT_DOUBLE_EQ(LastPsnrY(), reference_psnr);

  // Duplicates are ignored.
  std::vector<int> duplicated = Rows(0, kRows);
  duplicated.insert(duplicated.begin() + 7, 6);
  duplicated.insert(duplicated.begin() + 20, 3);
  duplicated.push_back(kRows - 1);
  Send(5, duplicated);
  ASSERT_EQ(Delivered(), 3u);
  EXPECT_DOUBLE_EQ(LastPsnrY(), reference_psnr);

  // The same identifier twice: the second frame is not decoded at all.
  Send(5, Rows(0, kRows));
  EXPECT_EQ(Delivered(), 3u);
  Send(6, Rows(0, kRows));
  EXPECT_EQ(Delivered(), 4u);

  // Without a callback frames are decoded and not delivered.
  for (const int row : Rows(0, kRows)) {
    _OruVideoEncodedPacket packet = rows_[static_cast<size_t>(row)].Record();
    packet.info.frameId = 7;
    ASSERT_EQ(decoder_.Decode(packet, nullptr, nullptr), OruVideoResult::Ok);
  }
  EXPECT_EQ(Delivered(), 4u);
}

// The init's fresh codec has none of the rows before it: the rest of that
// frame is ignored, and the next frame decodes whole.
TEST_F(SequencingTest, InitBetweenPacketsDropsTheFrame) {
  Send(1, Rows(0, 10));
  ASSERT_EQ(decoder_.Init(Param(kWidth, kHeight, QO_FOURCC_422P)), OruVideoResult::Ok);
  Send(1, Rows(10, kRows));
  EXPECT_EQ(Delivered(), 0u);
  Send(2, Rows(0, kRows));
  ASSERT_EQ(Delivered(), 1u);
  EXPECT_GT(LastPsnrY(), 36);
}

TEST_F(SequencingTest, DamagedRowsNeverBreakTheDecoder) {
  // Truncated and overwritten rows still end the frame normally.
  std::vector<StoredPacket> damaged = rows_;
  damaged[3].payload.resize(damaged[3].payload.size() / 2);
  for (uint8_t& byte : damaged[11].payload) byte = 0xFF;
  for (size_t i = 0; i < damaged[12].payload.size(); ++i)
    damaged[12].payload[i] = static_cast<uint8_t>(i * 37);
  damaged[13].payload.resize(damaged[13].payload.size() + 5000, 0x5A);
  for (StoredPacket& stored : damaged) stored.record.size = stored.payload.size();
  for (size_t s = 0; s < damaged.size(); ++s) {
    _OruVideoEncodedPacket packet = damaged[s].Record();
    packet.info.frameId = 1;
    ASSERT_EQ(decoder_.Decode(packet, &StoreFrame, &received_), OruVideoResult::Ok) << "row " << s;
  }
  EXPECT_EQ(Delivered(), 1u);
  // An emptied row (a valid pointer, 0 bytes) is refused: its frame is not
  // delivered with that row left from the frame before.
  for (size_t s = 0; s < rows_.size(); ++s) {
    _OruVideoEncodedPacket packet = rows_[s].Record();
    if (s == 7) packet.size = 0;
    packet.info.frameId = 2;
    ASSERT_EQ(decoder_.Decode(packet, &StoreFrame, &received_),
              s == 7 ? OruVideoResult::DecodeFailed : OruVideoResult::Ok)
        << "row " << s;
  }
  EXPECT_EQ(Delivered(), 1u);
  // The decoder goes on as before.
  Send(3, Rows(0, kRows));
  ASSERT_EQ(Delivered(), 2u);
  EXPECT_GT(LastPsnrY(), 36);
}

// ---------------------------------------------------------------------------
// Handles on several threads at once

TEST_F(HostTest, HandlesOnSeveralThreads) {
  auto round_trip = [](int width, int height, bool ten_bit, double* psnr) {
    Encoder encoder;
    Decoder decoder;
    const uint32_t format = ten_bit ? QO_FOURCC_P10L : QO_FOURCC_422P;
    if (encoder.Init(Param(width, height, format, false, 185000)) != OruVideoResult::Ok) return;
    if (decoder.Init(Param(width, height, format)) != OruVideoResult::Ok) return;
    Received received{width, height, ten_bit, {}, {}};
    const TestPicture source = MakePicture(PictureKind::Smooth, width, height, ten_bit);
    TestPicture input = source;
    std::vector<StoredPacket> packets;
    if (encoder.Encode(input.Frame(1), &StorePacket, &packets) != OruVideoResult::Ok) return;
    for (const StoredPacket& p : packets) decoder.Decode(p.Record(), &StoreFrame, &received);
    if (received.pictures.size() == 1)
      *psnr = qo_test::ComparePictures(source, received.pictures[0]).y;
  };
  double psnr[3] = {0, 0, 0};
  {
    std::jthread a(round_trip, 1280, 720, false, &psnr[0]);
    std::jthread b(round_trip, 1920, 1080, true, &psnr[1]);
    std::jthread c(round_trip, 960, 540, false, &psnr[2]);
  }
  for (const double value : psnr) EXPECT_GT(value, 36);
}

}  // namespace
