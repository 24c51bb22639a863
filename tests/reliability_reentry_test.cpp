// Calls into a handle while that handle is inside one of its own calls: from
// its packet or frame callback, from the host's log callback, or from a
// second host thread meanwhile. Each such call is refused with its
// function's failure result (free with InvalidArgument, the handle left
// alive), logged once, and changes nothing: the outer call finishes as if
// it had not been made, and the handle codes on exactly as an untouched twin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability_host.h"

namespace {

using namespace qo_reliability;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A 640 x 160 progressive 8-bit stream: 10 rows, two workers.
constexpr int kWidth = 640;
constexpr int kHeight = 160;
constexpr int kRows = 10;

// Log capture, safe from several threads and from inside itself. `g_on_log`
// runs once, from inside the first message logged after it is set.
std::mutex g_log_mutex;
std::vector<std::string> g_messages;
std::function<void()> g_on_log;

void CaptureLog(int32_t /*level*/, const char* text, int32_t length) {
  std::function<void()> hook;
  {
    const std::lock_guard<std::mutex> lock(g_log_mutex);
    g_messages.emplace_back(text, static_cast<size_t>(length));
    hook = std::move(g_on_log);
    g_on_log = nullptr;
  }
  if (hook) hook();
}

std::vector<std::string> Messages() {
  const std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_messages;
}

void ExpectRefusalMessage(const std::string& text, const std::string& function) {
  EXPECT_THAT(text, StartsWith("#QoCodec " + function +
                               " refused: the handle is inside another of its calls.\n>"));
  EXPECT_THAT(text, EndsWith("exports.cpp(30, 0)"));
}

enum class Call { Init, Process, Free };
enum class From { Callback, OtherThread };

// A call into the busy handle: what it runs, the result it must get, and the
// function its refusal line names. `process` is the handle's own process
// call with its record.
struct InnerCall {
  std::function<OruVideoResult()> run;
  OruVideoResult refusal;
  std::string function;
};

InnerCall MakeInnerCall(Call call, bool encoder, const _OruVideoCodecOps& ops,
                        const _OruVideoCodecParam* param, std::function<OruVideoResult()> process) {
  const std::string kind = encoder ? "Encode" : "Decode";
  switch (call) {
    case Call::Init:
      return {[ops, param] { return ops.init(ops.handle, param); }, OruVideoResult::InitFailed,
              "Video" + kind + "Init"};
    case Call::Process:
      return {std::move(process),
              encoder ? OruVideoResult::EncodeFailed : OruVideoResult::DecodeFailed,
              encoder ? "VideoEncodeFrame" : "VideoDecodePacket"};
    case Call::Free: break;
  }
  return {[ops] { return ops.free(ops.handle); }, OruVideoResult::InvalidArgument,
          "Video" + kind + "Free"};
}

struct ReentryCase {
  const char* name;
  bool encoder;
  Call call;
  From from;
};

// What a callback does once, at the row (encoder) or frame (decoder) chosen.
struct Reentry {
  std::function<OruVideoResult()> call;
  From from = From::Callback;
  int fire_at = 0;
  int seen = 0;
  OruVideoResult result = OruVideoResult::Ok;
  bool fired = false;
  std::vector<Packet> packets;
  Received received{kWidth, kHeight, false, {}};

  void Fire() {
    fired = true;
    if (from == From::Callback) {
      result = call();
    } else {
      std::thread other([this] { result = call(); });
      other.join();
    }
  }
};

int32_t ReenterOnPacket(const _OruVideoEncodedPacket* packet, void* user) {
  auto& r = *static_cast<Reentry*>(user);
  qo_reliability::StorePacket(packet, &r.packets);
  if (r.seen++ == r.fire_at) r.Fire();
  return 0;
}

int32_t ReenterOnFrame(const _OruVideoImageFrame* frame, void* user) {
  auto& r = *static_cast<Reentry*>(user);
  qo_reliability::StorePicture(frame, &r.received);
  if (r.seen++ == r.fire_at) r.Fire();
  return 0;
}

class ReentryTest : public ::testing::TestWithParam<ReentryCase> {
 protected:
  void SetUp() override {
    {
      const std::lock_guard<std::mutex> lock(g_log_mutex);
      g_messages.clear();
      g_on_log = nullptr;
    }
    SetLogging(&CaptureLog);
    for (int f = 0; f < 2; ++f)
      pictures_.push_back(
          qo_test::MakePicture(qo_test::PictureKind::Detailed, kWidth, kHeight, false, f));
    Encoder encoder;
    ASSERT_EQ(encoder.Init(param_), OruVideoResult::Ok);
    for (int f = 0; f < 2; ++f) {
      ASSERT_EQ(
          encoder.Encode(pictures_[f].Frame(f + 1), &qo_reliability::StorePacket, &frames_[f]),
          OruVideoResult::Ok);
      ASSERT_EQ(frames_[f].size(), static_cast<size_t>(kRows));
    }
    Decoder decoder;
    ASSERT_EQ(decoder.Init(param_), OruVideoResult::Ok);
    for (const auto& frame : frames_)
      for (const Packet& p : frame)
        ASSERT_EQ(decoder.Decode(p.Record(), &qo_reliability::StorePicture, &clean_),
                  OruVideoResult::Ok);
    ASSERT_EQ(clean_.pictures.size(), 2u);
  }
  void TearDown() override { SetLogging(nullptr); }

  static void ExpectSamePackets(const std::vector<Packet>& got,
                                const std::vector<Packet>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].payload, expected[k].payload) << "row " << k;
      EXPECT_EQ(got[k].record.firstSlice, expected[k].record.firstSlice);
      EXPECT_EQ(got[k].record.info.frameId, expected[k].record.info.frameId);
    }
  }

  // Decodes frame f under `frame_id` and expects the clean picture.
  void ExpectDecodes(const Decoder& decoder, int f, uint64_t frame_id) {
    Received received{kWidth, kHeight, false, {}};
    for (const Packet& p : frames_[f]) {
      _OruVideoEncodedPacket record = p.Record();
      record.info.frameId = frame_id;
      ASSERT_EQ(decoder.Decode(record, &qo_reliability::StorePicture, &received),
                OruVideoResult::Ok);
    }
    ASSERT_EQ(received.pictures.size(), 1u);
    EXPECT_TRUE(received.pictures[0].SamePixels(clean_.pictures[f]));
  }

  const _OruVideoCodecParam param_ = Param(kWidth, kHeight, QO_FOURCC_422P, false, 8000);
  std::vector<qo_test::TestPicture> pictures_;
  std::vector<Packet> frames_[2];
  Received clean_{kWidth, kHeight, false, {}};
};

TEST_P(ReentryTest, RefusedAndTheOuterCallFinishes) {
  const ReentryCase& c = GetParam();
  const _OruVideoCodecParam other = Param(1920, 64, QO_FOURCC_422P);
  Reentry r;
  r.from = c.from;
  if (c.encoder) {
    Encoder encoder;
    ASSERT_EQ(encoder.Init(param_), OruVideoResult::Ok);
    const _OruVideoCodecOps ops = encoder.Ops();
    const _OruVideoImageFrame next = pictures_[1].Frame(2);
    std::vector<Packet> inner_packets;
    const InnerCall inner = MakeInnerCall(c.call, true, ops, &other, [&] {
      return ops.process.encode(ops.handle, &next, &qo_reliability::StorePacket, &inner_packets);
    });
    r.call = inner.run;
    r.fire_at = 3;  // inside the frame, with rows still to come
    ASSERT_EQ(encoder.Encode(pictures_[0].Frame(1), &ReenterOnPacket, &r), OruVideoResult::Ok);
    ASSERT_TRUE(r.fired);
    EXPECT_EQ(r.result, inner.refusal);
    EXPECT_THAT(inner_packets, IsEmpty());
    ExpectSamePackets(r.packets, frames_[0]);
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    ExpectRefusalMessage(messages[0], inner.function);

    // Untouched: the next frame codes as the twin's did, then free works.
    std::vector<Packet> packets;
    ASSERT_EQ(encoder.Encode(pictures_[1].Frame(2), &qo_reliability::StorePacket, &packets),
              OruVideoResult::Ok);
    ExpectSamePackets(packets, frames_[1]);
    EXPECT_EQ(encoder.Free(), OruVideoResult::Ok);
  } else {
    Decoder decoder;
    ASSERT_EQ(decoder.Init(param_), OruVideoResult::Ok);
    const _OruVideoCodecOps ops = decoder.Ops();
    const _OruVideoEncodedPacket next = frames_[1][0].Record();  // the next frame's row 0
    Received inner_received{kWidth, kHeight, false, {}};
    const InnerCall inner = MakeInnerCall(c.call, false, ops, &other, [&] {
      return ops.process.decode(ops.handle, &next, &qo_reliability::StorePicture, &inner_received);
    });
    r.call = inner.run;
    for (const Packet& p : frames_[0])
      ASSERT_EQ(decoder.Decode(p.Record(), &ReenterOnFrame, &r), OruVideoResult::Ok);
    ASSERT_TRUE(r.fired);
    EXPECT_EQ(r.result, inner.refusal);
    EXPECT_THAT(inner_received.pictures, IsEmpty());
    ASSERT_EQ(r.received.pictures.size(), 1u);
    EXPECT_TRUE(r.received.pictures[0].SamePixels(clean_.pictures[0]));
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    ExpectRefusalMessage(messages[0], inner.function);

    // Untouched: the next frame, row 0 included, decodes clean; free works.
    ExpectDecodes(decoder, 1, 2);
    EXPECT_EQ(decoder.Free(), OruVideoResult::Ok);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReentryTest,
    ::testing::Values(
        ReentryCase{"EncoderInitFromPacketCallback", true, Call::Init, From::Callback},
        ReentryCase{"EncoderEncodeFromPacketCallback", true, Call::Process, From::Callback},
        ReentryCase{"EncoderFreeFromPacketCallback", true, Call::Free, From::Callback},
        ReentryCase{"EncoderInitFromSecondThread", true, Call::Init, From::OtherThread},
        ReentryCase{"EncoderEncodeFromSecondThread", true, Call::Process, From::OtherThread},
        ReentryCase{"EncoderFreeFromSecondThread", true, Call::Free, From::OtherThread},
        ReentryCase{"DecoderInitFromFrameCallback", false, Call::Init, From::Callback},
        ReentryCase{"DecoderDecodeFromFrameCallback", false, Call::Process, From::Callback},
        ReentryCase{"DecoderFreeFromFrameCallback", false, Call::Free, From::Callback},
        ReentryCase{"DecoderInitFromSecondThread", false, Call::Init, From::OtherThread},
        ReentryCase{"DecoderDecodeFromSecondThread", false, Call::Process, From::OtherThread},
        ReentryCase{"DecoderFreeFromSecondThread", false, Call::Free, From::OtherThread}),
    [](const ::testing::TestParamInfo<ReentryCase>& info) { return std::string(info.param.name); });

// Init has no callback of its own, but it logs: a call from inside the log
// callback of a refused init is refused too, and the init's own result and
// message stand.
TEST_F(ReentryTest, CallsFromTheLogCallbackOfAnInitAreRefused) {
  for (const Call call : {Call::Init, Call::Process, Call::Free}) {
    Encoder encoder;
    ASSERT_EQ(encoder.Init(param_), OruVideoResult::Ok);
    const _OruVideoCodecOps ops = encoder.Ops();
    const _OruVideoImageFrame frame = pictures_[0].Frame(1);
    std::vector<Packet> inner_packets;
    const InnerCall inner = MakeInnerCall(call, true, ops, &param_, [&] {
      return ops.process.encode(ops.handle, &frame, &qo_reliability::StorePacket, &inner_packets);
    });
    SCOPED_TRACE(inner.function);
    OruVideoResult result = OruVideoResult::Ok;
    {
      const std::lock_guard<std::mutex> lock(g_log_mutex);
      g_messages.clear();
      g_on_log = [&] { result = inner.run(); };
    }
    EXPECT_EQ(encoder.Init(Param(kWidth, kHeight, 0)), OruVideoResult::InitFailed);  // message 48
    EXPECT_EQ(result, inner.refusal);
    EXPECT_THAT(inner_packets, IsEmpty());
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_THAT(messages[0],
                StartsWith("#QoCodec DN only support pixel format is 422p 422p10, so not 0."));
    ExpectRefusalMessage(messages[1], inner.function);

    // The refused init kept the configuration.
    std::vector<Packet> packets;
    ASSERT_EQ(encoder.Encode(frame, &qo_reliability::StorePacket, &packets), OruVideoResult::Ok);
    ExpectSamePackets(packets, frames_[0]);
  }
}

// A log callback that calls into the busy handle on every message does not
// recurse without end: the call it makes from inside a refusal's own message
// is refused without another line.
int g_hostile_calls = 0;
_OruVideoCodecOps g_hostile_ops{};
const _OruVideoImageFrame* g_hostile_frame = nullptr;

void HostileLog(int32_t level, const char* text, int32_t length) {
  CaptureLog(level, text, length);
  if (++g_hostile_calls > 10) return;  // a bound for the test only
  g_hostile_ops.process.encode(g_hostile_ops.handle, g_hostile_frame, nullptr, nullptr);
}

TEST_F(ReentryTest, LogCallbackCallingBackOnEveryMessageEnds) {
  Encoder encoder;
  ASSERT_EQ(encoder.Init(param_), OruVideoResult::Ok);
  _OruVideoImageFrame broken = pictures_[0].Frame(1);
  broken.plane[1] = nullptr;  // the codec refuses it: message 127
  g_hostile_calls = 0;
  g_hostile_ops = encoder.Ops();
  g_hostile_frame = &broken;
  {
    const std::lock_guard<std::mutex> lock(g_log_mutex);
    g_messages.clear();
  }
  SetLogging(&HostileLog);
  EXPECT_EQ(encoder.Encode(broken, nullptr, nullptr), OruVideoResult::EncodeFailed);
  SetLogging(&CaptureLog);
  EXPECT_EQ(g_hostile_calls, 2);
  const std::vector<std::string> messages = Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0], StartsWith("#QoCodec The Qo encode failed -2."));
  ExpectRefusalMessage(messages[1], "VideoEncodeFrame");
}

// Other handles may be used from a callback: the encoder's packets go
// straight into a decoder, and its decoded frame into a second encoder.
struct Chain {
  const Decoder* decoder = nullptr;
  const Encoder* encoder = nullptr;
  std::vector<OruVideoResult> decode_results;
  OruVideoResult encode_result = OruVideoResult::InvalidArgument;
  Received received{kWidth, kHeight, false, {}};
  std::vector<Packet> recoded;
};

int32_t ChainFrame(const _OruVideoImageFrame* frame, void* user) {
  auto& chain = *static_cast<Chain*>(user);
  qo_reliability::StorePicture(frame, &chain.received);
  chain.encode_result = chain.encoder->Encode(*frame, &qo_reliability::StorePacket, &chain.recoded);
  return 0;
}

int32_t ChainPacket(const _OruVideoEncodedPacket* packet, void* user) {
  auto& chain = *static_cast<Chain*>(user);
  chain.decode_results.push_back(chain.decoder->Decode(*packet, &ChainFrame, &chain));
  return 0;
}

TEST_F(ReentryTest, OtherHandlesWorkFromInsideCallbacks) {
  Encoder encoder;
  Decoder decoder;
  Encoder second;
  ASSERT_EQ(encoder.Init(param_), OruVideoResult::Ok);
  ASSERT_EQ(decoder.Init(param_), OruVideoResult::Ok);
  ASSERT_EQ(second.Init(param_), OruVideoResult::Ok);
  Chain chain;
  chain.decoder = &decoder;
  chain.encoder = &second;
  ASSERT_EQ(encoder.Encode(pictures_[0].Frame(1), &ChainPacket, &chain), OruVideoResult::Ok);
  EXPECT_EQ(chain.decode_results, std::vector<OruVideoResult>(kRows, OruVideoResult::Ok));
  ASSERT_EQ(chain.received.pictures.size(), 1u);
  EXPECT_TRUE(chain.received.pictures[0].SamePixels(clean_.pictures[0]));
  EXPECT_EQ(chain.encode_result, OruVideoResult::Ok);
  EXPECT_EQ(chain.recoded.size(), static_cast<size_t>(kRows));
  EXPECT_THAT(Messages(), IsEmpty());
}

// Two host threads on one handle at the same time, against the rule: each
// call either runs whole or is refused with one line, and nothing breaks. A
// refused call is tried again, so that the threads' calls interleave.
TEST_F(ReentryTest, TwoThreadsOnOneHandleRunWholeOrAreRefused) {
  constexpr int kCalls = 8;
  constexpr int kMaxTries = 200000;  // per thread; only a broken flag gets there
  Encoder encoder;
  Decoder decoder;
  ASSERT_EQ(encoder.Init(param_), OruVideoResult::Ok);
  ASSERT_EQ(decoder.Init(param_), OruVideoResult::Ok);
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};
  // Runs `call` until it is not refused; false when it never got in.
  const auto until_taken = [&](const std::function<OruVideoResult()>& call, OruVideoResult refusal,
                               int& tries) {
    while (tries++ < kMaxTries) {
      const OruVideoResult result = call();
      if (result != refusal) return result;
      ++refused;
      std::this_thread::yield();
    }
    ++wrong;
    return refusal;
  };
  const auto encode = [&](int t) {
    int tries = 0;
    for (int i = 0; i < kCalls; ++i) {
      std::vector<Packet> packets;
      const uint64_t id = static_cast<uint64_t>(100 * t + i);
      const _OruVideoImageFrame frame = pictures_[0].Frame(id);
      const OruVideoResult result = until_taken(
          [&] {
            packets.clear();
            return encoder.Encode(frame, &qo_reliability::StorePacket, &packets);
          },
          OruVideoResult::EncodeFailed, tries);
      if (result != OruVideoResult::Ok || packets.size() != static_cast<size_t>(kRows) ||
          packets.back().record.info.frameId != id)
        ++wrong;
    }
  };
  const auto decode = [&](int t) {
    int tries = 0;
    Received received{kWidth, kHeight, false, {}};
    for (int i = 0; i < kCalls; ++i) {
      for (const Packet& p : frames_[0]) {
        _OruVideoEncodedPacket record = p.Record();
        record.info.frameId = static_cast<uint64_t>(100 * t + i);
        const OruVideoResult result = until_taken(
            [&] { return decoder.Decode(record, &qo_reliability::StorePicture, &received); },
            OruVideoResult::DecodeFailed, tries);
        if (result != OruVideoResult::Ok) ++wrong;
      }
    }
    // A frame is delivered only whole, from its own rows.
    for (const auto& picture : received.pictures)
      if (!picture.SamePixels(clean_.pictures[0])) ++wrong;
  };
  {
    std::jthread a(encode, 1);
    std::jthread b(encode, 2);
    std::jthread c(decode, 3);
    std::jthread d(decode, 4);
  }
  EXPECT_EQ(wrong.load(), 0);
  std::printf("two threads a handle: %d calls refused\n", refused.load());
  const std::vector<std::string> messages = Messages();
  EXPECT_EQ(messages.size(), static_cast<size_t>(refused.load()));
  for (const std::string& m : messages)
    EXPECT_THAT(m, ::testing::HasSubstr(" refused: the handle is inside"));
  // Alone again, both handles work as before.
  std::vector<Packet> packets;
  EXPECT_EQ(encoder.Encode(pictures_[0].Frame(1), &qo_reliability::StorePacket, &packets),
            OruVideoResult::Ok);
  EXPECT_EQ(packets.size(), static_cast<size_t>(kRows));
  ExpectDecodes(decoder, 1, 7);
}

}  // namespace
