// Thousands of handle lifecycles of both kinds, in every state a host can
// free a handle in, end with nothing leaked (LeakSanitizer checks here, when
// the build has it, and at exit); and a handle's memory does not grow with
// the number of frames it codes.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#if defined(__linux__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QO_TEST_SANITIZED 1
// The sanitizers' allocator statistics (not every compiler ships the header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "process_memory.h"
#include "reliability_host.h"

namespace {

using namespace qo_reliability;

int32_t CountPacket(const _OruVideoEncodedPacket* packet, void* user) {
  *static_cast<uint64_t*>(user) += packet->size;
  return 0;
}
int32_t CountFrame(const _OruVideoImageFrame* /*frame*/, void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

using qo_test::PrivateBytes;
using qo_test::ResidentBytes;

// Bytes the program holds on the heap right now (0 where nobody counts: on
// Windows the private bytes cover the heap).
int64_t HeapBytes() {
#if defined(QO_TEST_SANITIZED)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#elif defined(__linux__)
  return static_cast<int64_t>(mallinfo2().uordblks);
#else
  return 0;
#endif
}

TEST(LeaksTest, ThousandsOfLifecyclesInEveryStateEndClean) {
  constexpr int kWidth = 32;
  constexpr int kHeight = 32;  // two rows of two macroblocks
  qo_test::TestPicture picture =
      qo_test::MakePicture(qo_test::PictureKind::Detailed, kWidth, kHeight, false);
  const _OruVideoCodecParam param = Param(kWidth, kHeight, QO_FOURCC_422P, false, 2000);
  std::vector<Packet> rows;
  {
    Encoder encoder;
    ASSERT_EQ(encoder.Init(param), OruVideoResult::Ok);
    ASSERT_EQ(encoder.Encode(picture.Frame(1), &qo_reliability::StorePacket, &rows),
              OruVideoResult::Ok);
    ASSERT_EQ(rows.size(), 2u);
  }
  _OruVideoEncodedPacket huge = rows[1].Record();
  huge.size = uint64_t{1} << 31;  // negative in 32 bits: refused without a copy

  uint64_t coded = 0;
  int frames = 0;
#if defined(__SANITIZE_THREAD__)
  // Every cycle starts and joins worker threads, which the thread sanitizer
  // makes costly; leaks are the address sanitizer's build's to find.
  constexpr int kCycles = 160;
#else
  constexpr int kCycles = 1600;
#endif
  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    switch (i % 8) {
      case 0: {  // freed right after allocation
        Encoder encoder;
        Decoder decoder;
        ASSERT_TRUE(encoder.Valid() && decoder.Valid());
        break;
      }
      case 1: {  // a frame coded
        Encoder encoder;
        ASSERT_EQ(encoder.Init(param), OruVideoResult::Ok);
        ASSERT_EQ(encoder.Encode(picture.Frame(2), &CountPacket, &coded), OruVideoResult::Ok);
        break;
      }
      case 2: {  // init again: the first codec is replaced, then a frame
        Encoder encoder;
        ASSERT_EQ(encoder.Init(param), OruVideoResult::Ok);
        ASSERT_EQ(encoder.Init(param), OruVideoResult::Ok);
        ASSERT_EQ(encoder.Encode(picture.Frame(3), &CountPacket, &coded), OruVideoResult::Ok);
        break;
      }
      case 3: {  // a codec that refuses its configuration after a success
        Encoder encoder;
        ASSERT_EQ(encoder.Init(param), OruVideoResult::Ok);
        ASSERT_EQ(encoder.Init(Param(kWidth, kHeight, QO_FOURCC_422P, true)),
                  OruVideoResult::InitFailed);
        _OruVideoImageFrame frame = picture.Frame(4);
        ASSERT_EQ(encoder.Encode(frame, &CountPacket, &coded), OruVideoResult::EncodeFailed);
        break;
      }
      case 4: {  // a whole frame decoded
        Decoder decoder;
        ASSERT_EQ(decoder.Init(param), OruVideoResult::Ok);
        for (const Packet& p : rows)
          ASSERT_EQ(decoder.Decode(p.Record(), &CountFrame, &frames), OruVideoResult::Ok);
        break;
      }
      case 5: {  // freed with a row still queued or being decoded
        Decoder decoder;
        ASSERT_EQ(decoder.Init(param), OruVideoResult::Ok);
        ASSERT_EQ(decoder.Decode(rows[0].Record(), &CountFrame, &frames), OruVideoResult::Ok);
        break;
      }
      case 6: {  // a refused row, then the codec replaced mid-frame
        Decoder decoder;
        ASSERT_EQ(decoder.Init(param), OruVideoResult::Ok);
        ASSERT_EQ(decoder.Decode(rows[0].Record(), &CountFrame, &frames), OruVideoResult::Ok);
        ASSERT_EQ(decoder.Decode(huge, &CountFrame, &frames), OruVideoResult::DecodeFailed);
        ASSERT_EQ(decoder.Init(param), OruVideoResult::Ok);
        break;
      }
      default: {  // refused frames and an unconfigured decoder
        Encoder encoder;
        ASSERT_EQ(encoder.Init(param), OruVideoResult::Ok);
        _OruVideoImageFrame frame = picture.Frame(5);
        frame.plane[1] = nullptr;
        ASSERT_EQ(encoder.Encode(frame, &CountPacket, &coded), OruVideoResult::EncodeFailed);
        Decoder decoder;
        ASSERT_EQ(decoder.Init(Param(kWidth, kHeight, QO_FOURCC_P10L)), OruVideoResult::InitFailed);
        ASSERT_EQ(decoder.Decode(rows[0].Record(), &CountFrame, &frames),
                  OruVideoResult::DecodeFailed);
        break;
      }
    }
  }
  EXPECT_EQ(frames, kCycles / 8);
  EXPECT_GT(coded, 0u);
#if defined(__SANITIZE_ADDRESS__)
  // Leaks of these cycles, found now rather than at exit.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(LeaksTest, MemoryDoesNotGrowWithTheNumberOfFrames) {
  if (ResidentBytes() < 0 || PrivateBytes() < 0) GTEST_SKIP() << "no process memory counters here";
  constexpr int kWidth = 256;
  constexpr int kHeight = 64;
  std::vector<qo_test::TestPicture> pictures;
  for (int f = 0; f < 4; ++f)
    pictures.push_back(
        qo_test::MakePicture(qo_test::PictureKind::Detailed, kWidth, kHeight, false, f));
  Encoder encoder;
  Decoder decoder;
  ASSERT_EQ(encoder.Init(Param(kWidth, kHeight, QO_FOURCC_422P, false, 8000)), OruVideoResult::Ok);
  ASSERT_EQ(decoder.Init(Param(kWidth, kHeight, QO_FOURCC_422P)), OruVideoResult::Ok);

  uint64_t frame_id = 1;
  int decoded = 0;
  std::vector<Packet> packets;
  packets.reserve(8);
  const auto run = [&](int frames) {
    for (int f = 0; f < frames; ++f, ++frame_id) {
      packets.clear();
      ASSERT_EQ(encoder.Encode(pictures[frame_id % 4].Frame(frame_id), &qo_reliability::StorePacket,
                               &packets),
                OruVideoResult::Ok);
      for (const Packet& p : packets)
        ASSERT_EQ(decoder.Decode(p.Record(), &CountFrame, &decoded), OruVideoResult::Ok);
    }
  };
  constexpr int kFrames = 40;
  run(kFrames);  // warm-up: buffers touched, pools and caches settled
  const int64_t rss_before = ResidentBytes();
  const int64_t private_before = PrivateBytes();
  const int64_t heap_before = HeapBytes();
  run(10 * kFrames);
  const int64_t rss_growth = ResidentBytes() - rss_before;
  const int64_t private_growth = PrivateBytes() - private_before;
  const int64_t heap_growth = HeapBytes() - heap_before;
  EXPECT_EQ(decoded, 11 * kFrames);
  std::printf("after %d more frames: resident %+lld bytes, private %+lld bytes, heap %+lld bytes\n",
              10 * kFrames, static_cast<long long>(rss_growth),
              static_cast<long long>(private_growth), static_cast<long long>(heap_growth));
  // Nothing is kept per frame: what the heap holds comes back to where it was
  // (a few task nodes may be in flight), and the resident size stays within
  // the noise of the allocators (a sanitizer's quarantine holds freed blocks
  // for a while).
  EXPECT_LT(heap_growth, 64 * 1024);
#if defined(QO_TEST_SANITIZED)
  EXPECT_LT(rss_growth, 32 << 20);
  EXPECT_LT(private_growth, 32 << 20);
#else
  EXPECT_LT(rss_growth, 2 << 20);
  EXPECT_LT(private_growth, 2 << 20);
#endif
}

}  // namespace
