// A long-running host that loads and unloads the plug-in again and again: each
// cycle loads the library, allocates an encoder and a decoder, configures both
// for 1080p, codes one frame through them, frees both and unloads the library.
// The process must stay alive, get back its threads, handles and TLS slots,
// and its private memory must not grow with the number of cycles. A host that
// unloads the library with handles it never freed must not lose the process
// either.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <malloc.h>
#endif

#include "QoCodecPlugin.h"
#include "process_memory.h"
#include "qo_host.h"
#include "test_picture.h"

namespace {

using qo_host::Mapped;

#if defined(_WIN32)
int ThreadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}
// Open handles (0 where the system does not count them, as under wine 8).
int64_t HandleCount() {
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int64_t>(count) : -1;
}
// The lowest free TLS slot: a module that keeps a slot after it is unloaded
// moves it up.
int64_t LowestFreeTlsSlot() {
  const DWORD slot = TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) return -1;
  TlsFree(slot);
  return slot;
}
// 3000 cycles: enough to run out of TLS slots (1088) twice over, were one
// lost per cycle.
constexpr int kCycles = 3000;
constexpr int kSettleCycles = 250;
#else
// Entries of a /proc folder, or -1.
int CountEntries(const char* path) {
  DIR* const dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}
int ThreadCount() { return CountEntries("/proc/self/task"); }
int64_t HandleCount() { return CountEntries("/proc/self/fd"); }
int64_t LowestFreeTlsSlot() { return 0; }
#if defined(__SANITIZE_THREAD__)
constexpr int kCycles = 20;
constexpr int kSettleCycles = 5;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kCycles = 40;
constexpr int kSettleCycles = 10;
#else
constexpr int kCycles = 300;
constexpr int kSettleCycles = 50;
#endif
#endif

// The thread sanitizer starts a thread of its own with the first thread the
// program makes: with it, threads are counted from after the first cycle.
#if defined(__SANITIZE_THREAD__)
constexpr bool kCountThreadsAfterFirstCycle = true;
constexpr int kRefusedCycles = 4;
#else
constexpr bool kCountThreadsAfterFirstCycle = false;
constexpr int kRefusedCycles = 20;
#endif

// What the process must get back once the library is unloaded.
struct Footprint {
  int threads = ThreadCount();
  int64_t handles = HandleCount();
  int64_t tls = LowestFreeTlsSlot();
};

void ExpectBackTo(const Footprint& before) {
  EXPECT_EQ(ThreadCount(), before.threads);
  EXPECT_EQ(HandleCount(), before.handles);
  EXPECT_EQ(LowestFreeTlsSlot(), before.tls);
}

// Each test starts with the library unmapped and takes the process's footprint
// first (its thread count after the first cycle where the sanitizer adds one).
class HostLoadCyclesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Mapped(path)); }
  void FirstCycleDone() {
    if (kCountThreadsAfterFirstCycle) before.threads = ThreadCount();
  }

  const char* const path = QO_PLUGIN_PATH;
  Footprint before;
};

// Private bytes, with the allocator's free memory given back first where it
// can be asked to (the C library keeps freed memory in per-thread arenas, and
// every cycle starts new threads): what is left is memory still held.
int64_t HeldPrivateBytes() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return qo_test::PrivateBytes();
}

using qo_host::StorePacket;

int32_t CountFrame(const _OruVideoImageFrame* /*frame*/, void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

_OruVideoCodecParam Param1080p() {
  return qo_host::Param(1920, 1080, QO_FOURCC_422P, false, 120000, 25, 1);
}

// One cycle as a host runs it. Returns the number of frames decoded (1), or a
// negative step number where it failed.
int Cycle(const char* path, qo_test::TestPicture& picture, uint64_t frame_id) {
  qo_host::Library library(path);
  if (!library.Loaded()) return -1;
  const qo_host::Exports api = qo_host::FindExports(library);
  int result = 0;
  if (api.encode_alloc == nullptr || api.decode_alloc == nullptr) {
    result = -2;
  } else {
    const _OruVideoCodecOps enc = api.encode_alloc(QO_FOURCC_QOVC);
    const _OruVideoCodecOps dec = api.decode_alloc(QO_FOURCC_QOVC);
    const _OruVideoCodecParam param = Param1080p();
    std::vector<qo_host::StoredPacket> packets;
    int frames = 0;
    if (enc.handle == nullptr || dec.handle == nullptr) {
      result = -3;
    } else if (enc.init(enc.handle, &param) != OruVideoResult::Ok ||
               dec.init(dec.handle, &param) != OruVideoResult::Ok) {
      result = -4;
    } else {
      const _OruVideoImageFrame frame = picture.Frame(frame_id);
      if (enc.process.encode(enc.handle, &frame, &StorePacket, &packets) != OruVideoResult::Ok) {
        result = -5;
      }
      for (std::size_t i = 0; result == 0 && i < packets.size(); ++i) {
        const _OruVideoEncodedPacket record = packets[i].Record();
        if (dec.process.decode(dec.handle, &record, &CountFrame, &frames) != OruVideoResult::Ok) {
          result = -6;
        }
      }
      if (result == 0) result = frames;
    }
    if (enc.handle != nullptr && enc.free(enc.handle) != OruVideoResult::Ok) result = -7;
    if (dec.handle != nullptr && dec.free(dec.handle) != OruVideoResult::Ok) result = -7;
  }
  if (!library.Close()) return -8;
  return result;
}

// A host written in C++ whose callback throws: the plug-in catches it.
int32_t ThrowingPacketCallback(const _OruVideoEncodedPacket* /*packet*/, void* /*user*/) {
  throw std::runtime_error("host callback");
}

int g_messages = 0;
void CountMessage(int32_t /*level*/, const char* /*text*/, int32_t /*length*/) { ++g_messages; }

// A cycle of refused calls: a logged refusal of init, a frame in the wrong
// format, a host callback that throws, a damaged row. Returns 0, or a
// negative step number where it failed.
int RefusedCycle(const char* path, qo_test::TestPicture& picture) {
  qo_host::Library library(path);
  if (!library.Loaded()) return -1;
  const qo_host::Exports api = qo_host::FindExports(library);
  if (!api.Complete()) return -2;
  api.set_logging(&CountMessage);
  int result = 0;
  const _OruVideoCodecOps enc = api.encode_alloc(QO_FOURCC_QOVC);
  const _OruVideoCodecOps dec = api.decode_alloc(QO_FOURCC_QOVC);
  _OruVideoCodecParam param = Param1080p();
  param.width = 8;  // refused, with a message
  if (enc.init(enc.handle, &param) != OruVideoResult::InitFailed) result = -3;
  param = Param1080p();
  param.pixelFormat = QO_FOURCC_P10L;
  if (enc.init(enc.handle, &param) != OruVideoResult::Ok) result = -4;
  const _OruVideoImageFrame frame = picture.Frame(1);  // 8-bit: refused by a 10-bit encoder
  std::vector<qo_host::StoredPacket> packets;
  const OruVideoResult refused = enc.process.encode(enc.handle, &frame, &StorePacket, &packets);
  if (refused != OruVideoResult::EncodeFailed) result = -5;
  // Exceptions thrown and caught inside the plug-in.
  param = Param1080p();
  if (enc.init(enc.handle, &param) != OruVideoResult::Ok) result = -9;
  const OruVideoResult thrown =
      enc.process.encode(enc.handle, &frame, &ThrowingPacketCallback, nullptr);
  if (thrown != OruVideoResult::Ok) result = -9;
  param = Param1080p();
  if (dec.init(dec.handle, &param) != OruVideoResult::Ok) result = -6;
  std::vector<uint8_t> garbage(4096, 0xA5);
  _OruVideoEncodedPacket packet{};
  packet.info.frameId = 1;
  packet.data = garbage.data();
  packet.size = garbage.size();
  packet.totalSlices = 68;
  packet.sliceCount = 1;
  packet.pixelFormat = QO_FOURCC_422P;
  int frames = 0;
  dec.process.decode(dec.handle, &packet, &CountFrame, &frames);  // whatever it makes of it
  if (enc.free(enc.handle) != OruVideoResult::Ok) result = -7;
  if (dec.free(dec.handle) != OruVideoResult::Ok) result = -7;
  api.set_logging(nullptr);
  if (!library.Close()) return -8;
  return result;
}

TEST_F(HostLoadCyclesTest, LoadCodeUnloadAgainAndAgainLeavesNothingBehind) {
  qo_test::TestPicture picture =
      qo_test::MakePicture(qo_test::PictureKind::Detailed, 1920, 1080, false);
  ASSERT_EQ(Cycle(path, picture, 1), 1);
  FirstCycleDone();
  const int64_t private_first = HeldPrivateBytes();

  int64_t private_settled = -1;
  for (int i = 1; i < kCycles; ++i) {
    if (i == kSettleCycles) private_settled = HeldPrivateBytes();
    const int result = Cycle(path, picture, static_cast<uint64_t>(i) + 1);
    ASSERT_EQ(result, 1) << "cycle " << i;
    if (i % 500 == 0) {
      std::printf("cycle %d: private %+lld bytes since cycle 1\n", i,
                  static_cast<long long>(HeldPrivateBytes() - private_first));
      std::fflush(stdout);
    }
  }
  const int64_t private_end = HeldPrivateBytes();
  const int64_t growth = private_end - private_settled;
  std::printf("%d cycles: private bytes %+lld from cycle %d to the end (%.1f per cycle)\n", kCycles,
              static_cast<long long>(growth), kSettleCycles,
              static_cast<double>(growth) / (kCycles - kSettleCycles));

  EXPECT_FALSE(Mapped(path));
  ExpectBackTo(before);
  ASSERT_GE(private_settled, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer holds freed blocks back for a while and keeps its own records
  // of each load; there its leak checker is the judge.)
  EXPECT_LT(growth, 2 << 20);
#endif
}

// One TLS slot or thread kept per cycle shows after a few cycles already.
TEST_F(HostLoadCyclesTest, RefusedCallsLeaveNothingBehindEither) {
  qo_test::TestPicture picture =
      qo_test::MakePicture(qo_test::PictureKind::Smooth, 1920, 1080, false);
  g_messages = 0;
  for (int i = 0; i < kRefusedCycles; ++i) {
    ASSERT_EQ(RefusedCycle(path, picture), 0) << "cycle " << i;
    if (i == 0) FirstCycleDone();
  }
  EXPECT_GE(g_messages, kRefusedCycles);
  EXPECT_FALSE(Mapped(path));
  ExpectBackTo(before);
}

// A host that unloads the library with an encoder and a decoder it never
// freed, right after their inits (their workers may not have started yet) or
// after a frame each way (workers parked). The handles keep the library
// mapped, so their threads still find their code; freeing them afterwards
// through the saved records, with the library loaded again, gives everything
// back. Returns 0, or a negative step number where it failed.
int UnloadWithLiveHandles(const char* path, qo_test::TestPicture& picture, bool code_a_frame) {
  _OruVideoCodecOps enc{};
  _OruVideoCodecOps dec{};
  {
    qo_host::Library library(path);
    if (!library.Loaded()) return -1;
    const qo_host::Exports api = qo_host::FindExports(library);
    if (!api.Complete()) return -2;
    enc = api.encode_alloc(QO_FOURCC_QOVC);
    dec = api.decode_alloc(QO_FOURCC_QOVC);
    if (enc.handle == nullptr || dec.handle == nullptr) return -3;
    const _OruVideoCodecParam param = Param1080p();
    if (enc.init(enc.handle, &param) != OruVideoResult::Ok ||
        dec.init(dec.handle, &param) != OruVideoResult::Ok) {
      return -4;
    }
    if (code_a_frame) {
      std::vector<qo_host::StoredPacket> packets;
      const _OruVideoImageFrame frame = picture.Frame(1);
      if (enc.process.encode(enc.handle, &frame, &StorePacket, &packets) != OruVideoResult::Ok)
        return -5;
      int frames = 0;
      for (const qo_host::StoredPacket& packet : packets) {
        const _OruVideoEncodedPacket record = packet.Record();
        if (dec.process.decode(dec.handle, &record, &CountFrame, &frames) != OruVideoResult::Ok)
          return -6;
      }
      if (frames != 1) return -6;
    }
    if (!library.Close()) return -8;
  }
  // Time for workers that had not started yet to run: unmapped code faults.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!Mapped(path)) return -10;

  qo_host::Library again(path);
  if (!again.Loaded()) return -11;
  if (enc.free(enc.handle) != OruVideoResult::Ok || dec.free(dec.handle) != OruVideoResult::Ok)
    return -7;
  if (!again.Close()) return -8;
  return Mapped(path) ? -12 : 0;
}

TEST_F(HostLoadCyclesTest, UnloadWithLiveHandlesKeepsTheLibraryMapped) {
  qo_test::TestPicture picture =
      qo_test::MakePicture(qo_test::PictureKind::Smooth, 1920, 1080, false);
  ASSERT_EQ(UnloadWithLiveHandles(path, picture, false), 0) << "right after init";
  FirstCycleDone();
  ASSERT_EQ(UnloadWithLiveHandles(path, picture, true), 0) << "after a frame";
  ExpectBackTo(before);
}

}  // namespace
