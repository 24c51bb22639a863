// Many encoder and decoder handles used at once from many host threads, with
// the host log callback replaced meanwhile: no race (the suite also runs
// under ThreadSanitizer), no deadlock, and every handle's output the same as
// the same work done alone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability_host.h"

namespace {

using namespace qo_reliability;
using qo_test::MakePicture;
using qo_test::PictureKind;

// Small pictures of every compression ID, so that the stress stays quick
// under the thread sanitizer.
using Job = Geometry;

const Job kJobs[] = {
    {"p256x64_8", 256, 64, false, false, 6000},    {"p1920x64_10", 1920, 64, false, true, 30000},
    {"i1920x64_8", 1920, 64, true, false, 25000},  {"i1920x96_10", 1920, 96, true, true, 40000},
    {"p3840x32_8", 3840, 32, false, false, 30000}, {"p640x160_8", 640, 160, false, false, 12000},
};
constexpr int kFrames = 2;

struct Output {
  std::vector<std::vector<Packet>> packets;  // per frame
  Received decoded;
  std::string error;
};

// Encodes kFrames pictures through one handle and decodes their packets
// through another. Packets of every frame but the last are decoded only after
// the next frame is encoded, so that a decoder's workers run while the
// encoder codes.
Output RunJob(const Job& job) {
  Output out;
  out.decoded = Received{job.width, job.height, job.ten_bit, {}};
  const uint32_t format = job.ten_bit ? QO_FOURCC_P10L : QO_FOURCC_422P;
  Encoder encoder;
  Decoder decoder;
  if (encoder.Init(Param(job.width, job.height, format, job.interlaced, job.kbps)) !=
          OruVideoResult::Ok ||
      decoder.Init(Param(job.width, job.height, format, job.interlaced)) != OruVideoResult::Ok) {
    out.error = "init failed";
    return out;
  }
  for (int f = 0; f < kFrames; ++f) {
    qo_test::TestPicture picture =
        MakePicture(PictureKind::Detailed, job.width, job.height, job.ten_bit, f);
    out.packets.emplace_back();
    if (encoder.Encode(picture.Frame(static_cast<uint64_t>(f) + 1), &qo_reliability::StorePacket,
                       &out.packets.back()) != OruVideoResult::Ok) {
      out.error = "encode failed";
      return out;
    }
  }
  for (const std::vector<Packet>& frame : out.packets) {
    for (const Packet& packet : frame) {
      if (decoder.Decode(packet.Record(), &qo_reliability::StorePicture, &out.decoded) !=
          OruVideoResult::Ok) {
        out.error = "decode failed";
        return out;
      }
    }
  }
  return out;
}

// What differs between a run and the run alone; empty when nothing does.
std::string Compare(const Output& run, const Output& alone) {
  if (!run.error.empty()) return run.error;
  if (run.packets.size() != alone.packets.size()) return "frame count";
  for (size_t f = 0; f < run.packets.size(); ++f) {
    if (run.packets[f].size() != alone.packets[f].size()) return "packet count";
    for (size_t k = 0; k < run.packets[f].size(); ++k) {
      if (run.packets[f][k].payload != alone.packets[f][k].payload)
        return "bytes of frame " + std::to_string(f) + " row " + std::to_string(k);
    }
  }
  if (run.decoded.pictures.size() != alone.decoded.pictures.size()) return "decoded frame count";
  for (size_t f = 0; f < run.decoded.pictures.size(); ++f) {
    if (!run.decoded.pictures[f].SamePixels(alone.decoded.pictures[f]))
      return "decoded picture " + std::to_string(f);
  }
  return {};
}

std::atomic<int> g_log_a{0};
std::atomic<int> g_log_b{0};
std::atomic<int> g_log_foreign{0};

void CountLogA(int32_t /*level*/, const char* text, int32_t /*length*/) {
  ++g_log_a;
  if (std::strncmp(text, "#QoCodec ", 9) != 0) ++g_log_foreign;
}
void CountLogB(int32_t /*level*/, const char* text, int32_t /*length*/) {
  ++g_log_b;
  if (std::strncmp(text, "#QoCodec ", 9) != 0) ++g_log_foreign;
}

// Waits for `done` to reach `count`; a deadlock would otherwise hang the
// whole suite, so it ends the program with a message instead.
void AwaitOrAbort(const std::atomic<int>& done, int count, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (done.load() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "%s: no progress for 3 minutes, deadlocked\n", what);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class ConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const Job& job : kJobs) alone_.push_back(RunJob(job));
  }
  void SetUp() override {
    for (size_t j = 0; j < alone_.size(); ++j) {
      ASSERT_TRUE(alone_[j].error.empty()) << kJobs[j].name << ": " << alone_[j].error;
      ASSERT_EQ(alone_[j].decoded.pictures.size(), static_cast<size_t>(kFrames)) << kJobs[j].name;
    }
  }
  void TearDown() override { SetLogging(nullptr); }

  static std::vector<Output> alone_;
};
std::vector<Output> ConcurrencyTest::alone_;

TEST_F(ConcurrencyTest, HandlesOnManyThreadsGiveTheOutputOfTheWorkDoneAlone) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> finished{0};
  std::atomic<bool> stop_logging{false};
  g_log_a = g_log_b = g_log_foreign = 0;

  // The log callback changes all the time while refused inits log on every
  // worker thread.
  std::jthread logging([&] {
    while (!stop_logging.load()) {
      SetLogging(&CountLogA);
      std::this_thread::yield();
      SetLogging(&CountLogB);
      std::this_thread::yield();
      SetLogging(nullptr);
    }
  });
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const size_t j = static_cast<size_t>(t + r) % std::size(kJobs);
        Encoder refused;
        if (refused.Init(Param(256, 64, 0)) != OruVideoResult::InitFailed) {
          const std::lock_guard<std::mutex> lock(mutex);
          failures.push_back("a refused init succeeded");
        }
        const std::string difference = Compare(RunJob(kJobs[j]), alone_[j]);
        if (!difference.empty()) {
          const std::lock_guard<std::mutex> lock(mutex);
          failures.push_back(std::string(kJobs[j].name) + " on thread " + std::to_string(t) + ": " +
                             difference);
        }
      }
      ++finished;
    });
  }
  AwaitOrAbort(finished, kThreads, "handles on many threads");
  threads.clear();
  stop_logging = true;
  logging.join();

  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(g_log_foreign.load(), 0);
}

// One decoder and one encoder handed from thread to thread between calls
// (one thread at a time, as the calling rules allow): each call may come from
// a thread other than the one whose rows the workers are still decoding.
TEST_F(ConcurrencyTest, HandlesPassedBetweenThreadsBetweenCalls) {
  const Job& job = kJobs[5];
  const size_t index = 5;
  const uint32_t format = job.ten_bit ? QO_FOURCC_P10L : QO_FOURCC_422P;
  Encoder encoder;
  Decoder decoder;
  ASSERT_EQ(encoder.Init(Param(job.width, job.height, format, job.interlaced, job.kbps)),
            OruVideoResult::Ok);
  ASSERT_EQ(decoder.Init(Param(job.width, job.height, format, job.interlaced)), OruVideoResult::Ok);

  Output out;
  out.decoded = Received{job.width, job.height, job.ten_bit, {}};
  std::vector<qo_test::TestPicture> pictures;
  for (int f = 0; f < kFrames; ++f)
    pictures.push_back(MakePicture(PictureKind::Detailed, job.width, job.height, job.ten_bit, f));
  out.packets.resize(kFrames);

  // Calls in a fixed order, each made by thread (call number mod 3), which
  // waits for its turn: the baton is the only synchronisation between them.
  std::vector<std::function<void()>> calls;
  for (int f = 0; f < kFrames; ++f) {
    calls.push_back([&, f] {
      _OruVideoImageFrame frame =
          pictures[static_cast<size_t>(f)].Frame(static_cast<uint64_t>(f) + 1);
      if (encoder.Encode(frame, &qo_reliability::StorePacket,
                         &out.packets[static_cast<size_t>(f)]) != OruVideoResult::Ok)
        out.error = "encode failed";
    });
  }
  const size_t rows = alone_[index].packets[0].size();
  for (int f = 0; f < kFrames; ++f) {
    for (size_t k = 0; k < rows; ++k) {
      calls.push_back([&, f, k] {
        const auto& packets = out.packets[static_cast<size_t>(f)];
        if (k >= packets.size()) return;
        if (decoder.Decode(packets[k].Record(), &qo_reliability::StorePicture, &out.decoded) !=
            OruVideoResult::Ok)
          out.error = "decode failed";
      });
    }
  }
  std::mutex mutex;
  std::condition_variable turn;
  size_t next = 0;
  std::atomic<int> finished{0};
  constexpr int kThreads = 3;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t c = static_cast<size_t>(t); c < calls.size(); c += kThreads) {
        std::unique_lock<std::mutex> lock(mutex);
        turn.wait(lock, [&] { return next == c; });
        lock.unlock();
        calls[c]();
        lock.lock();
        ++next;
        turn.notify_all();
      }
      ++finished;
    });
  }
  AwaitOrAbort(finished, kThreads, "handles passed between threads");
  threads.clear();
  EXPECT_EQ(Compare(out, alone_[index]), "");
}

}  // namespace
