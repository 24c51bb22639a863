// Process and thread utilities: cached ids, computer name, group affinity,
// the interruptible microsecond sleep and the processor-count override.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process_utils.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asks the system on each call, so the tests have an id that owes nothing to the cache they check.
// On Linux this is the kernel's thread id, not the pthread_t.
uint64_t OsThreadId() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  return static_cast<uint64_t>(::gettid());
#endif
}

TEST(ProcessUtilsTest, ThreadIdsAreCachedPerThread) {
  const uint64_t main_id = GetCachedThreadId();
  EXPECT_EQ(main_id, GetCachedThreadId());
  EXPECT_EQ(main_id, GetCurrentThreadIdRaw());
  EXPECT_EQ(main_id, OsThreadId());

  uint64_t other_id = 0;
  uint64_t other_again = 0;
  uint64_t other_os = 0;
  // The lambda writes captured locals without a lock. That works because join() returns only after
  // the thread has ended, so the reads below see its values. The main thread stays alive
  // meanwhile, so the system cannot give both threads the same id.
  std::thread([&] {
    other_id = GetCachedThreadId();
    other_again = GetCachedThreadId();
    other_os = OsThreadId();
  }).join();
  EXPECT_EQ(other_id, other_again);
  EXPECT_EQ(other_id, other_os);
  EXPECT_NE(other_id, main_id);
  // The other thread's calls must leave this thread's value alone; one cache shared by the whole
  // process would fail here or above.
  EXPECT_EQ(GetCachedThreadId(), main_id);
}

TEST(ProcessUtilsTest, ProcessIdComputerNameAndAlwaysFalse) {
#if defined(_WIN32)
  EXPECT_EQ(GetCachedProcessId(), static_cast<int32_t>(GetCurrentProcessId()));
#else
  EXPECT_EQ(GetCachedProcessId(), static_cast<int32_t>(::getpid()));
#endif
  EXPECT_EQ(GetCachedProcessId(), GetCachedProcessId());
  EXPECT_FALSE(AlwaysFalse());

  const std::string name = GetComputerNameUtf8();
#if defined(_WIN32)
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 192u);
#else
  char host[300] = {};
  // The array is zero-filled and the call is told one byte less than its size, so the text stays
  // terminated even if the name fills the rest.
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  const std::string expected(host);
  // A host name over 64 bytes is expected to give an empty string, not a shortened name: 64 bytes
  // come back whole, 65 give "".
  EXPECT_EQ(name, expected.size() <= 64 ? expected : std::string());
#endif
}

TEST(ProcessUtilsTest, SleepLastsAtLeastItsCount) {
  const auto t0 = Clock::now();
  SleepMicroseconds(1500);
  // Only the lower bound is checked, since a busy scheduler may wake the thread much later than
  // asked.
  EXPECT_GE(Clock::now() - t0, 1500us);
  const auto t1 = Clock::now();
  SleepMicroseconds(0);
  EXPECT_LT(Clock::now() - t1, 1s);
}

// An interruption delivered to the sleeping thread ends the wait; the rest of
// the sleep is not taken. It is sent repeatedly, since one that arrives before
// the wait begins is lost.
#if defined(_WIN32)
TEST(ProcessUtilsTest, ApcEndsTheSleepEarly) {
  HANDLE thread_handle = nullptr;
  std::atomic<bool> ready{false};
  std::atomic<bool> done{false};
  Clock::duration slept{};
  std::thread sleeper([&] {
    // GetCurrentThread returns a pseudo handle that means whichever thread uses it. The duplicate
    // is a real handle through which the main thread can reach this one. It must be stored before
    // ready is set, because the main thread reads it right after that.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread_handle, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    ready = true;
    const auto t0 = Clock::now();
    SleepMicroseconds(20'000'000);
    slept = Clock::now() - t0;
    done = true;
  });
  while (!ready) std::this_thread::yield();
  // The loop also ends when the full 20 seconds run out, so a sleep that ignores the APC fails the
  // 10 s check below instead of hanging the test.
  while (!done) {
    QueueUserAPC([](ULONG_PTR) {}, thread_handle, 0);
    std::this_thread::sleep_for(20ms);
  }
  sleeper.join();
  CloseHandle(thread_handle);
  EXPECT_LT(slept, 10s);
}
#else
// The body is empty, but a handler has to be installed: by default SIGUSR1 ends the process, and
// an ignored signal would not interrupt a wait.
void IgnoreSignal(int) {}

TEST(ProcessUtilsTest, SignalEndsTheSleepEarly) {
  struct sigaction action {};
  action.sa_handler = &IgnoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // must end the sleep even so
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::atomic<bool> ready{false};
  std::atomic<bool> done{false};
  Clock::duration slept{};
  pthread_t sleeper_handle{};
  std::thread sleeper([&] {
    // Stored before ready is set, so the main thread never signals through an unset handle.
    sleeper_handle = pthread_self();
    ready = true;
    const auto t0 = Clock::now();
    SleepMicroseconds(20'000'000);
    slept = Clock::now() - t0;
    done = true;
  });
  while (!ready) std::this_thread::yield();
  while (!done) {
    // Aims at the sleeper alone, where a signal to the process could land on another thread. The
    // handle stays valid until join(), even if the sleeper ends between the test of done and this
    // call.
    pthread_kill(sleeper_handle, SIGUSR1);
    std::this_thread::sleep_for(20ms);
  }
  sleeper.join();
  // The old action returns only after the join, when no signal can still be on its way to the
  // sleeper and meet the default action.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_LT(slept, 10s);
}
#endif

#if defined(_WIN32)
// Reads the calling thread's affinity, so it has to be called on the thread whose masks are being
// set.
GROUP_AFFINITY ThreadAffinity() {
  GROUP_AFFINITY affinity{};
  GetThreadGroupAffinity(GetCurrentThread(), &affinity);
  return affinity;
}

// Runs on a thread of its own so that the test process keeps its affinity.
TEST(ProcessUtilsTest, GroupAffinities) {
  std::thread([] {
    const GROUP_AFFINITY initial = ThreadAffinity();
    const uint64_t zeros[8] = {};
    EXPECT_TRUE(SetThreadGroupAffinities(zeros));
    EXPECT_EQ(ThreadAffinity().Mask, initial.Mask);
    if (initial.Group != 0 || GetActiveProcessorGroupCount() != 1) {
      // Leaves only the lambda; the thread then ends and the join outside goes on as usual.
      GTEST_SKIP() << "expects one processor group";
    }
    // Keeps the lowest set bit: a mask of 1100 in binary has a two's complement ending in 0100,
    // and the AND of both is 0100. The thread is thus pinned to a processor it was already allowed
    // to use.
    const uint64_t lowest = initial.Mask & (~initial.Mask + 1);
    uint64_t masks[8] = {lowest, 1, 1, 1, 1, 1, 1, 1};  // only group 0 exists
    EXPECT_TRUE(SetThreadGroupAffinities(masks));
    EXPECT_EQ(ThreadAffinity().Mask, lowest);
    EXPECT_TRUE(SetThreadGroupAffinities(zeros));
    // Zeros mean no change, not a reset: the pinned mask stays and the initial one does not come
    // back.
    EXPECT_EQ(ThreadAffinity().Mask, lowest);
    EXPECT_TRUE(SetThreadGroupAffinities(nullptr));
  }).join();
}
#else
cpu_set_t ThreadAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
  return set;
}

// Runs on a thread of its own so that the test process keeps its affinity.
TEST(ProcessUtilsTest, GroupAffinities) {
  std::thread([] {
    const cpu_set_t initial = ThreadAffinity();
    const uint64_t zeros[8] = {};
    EXPECT_TRUE(SetThreadGroupAffinities(zeros));
    const cpu_set_t after_zeros = ThreadAffinity();
    EXPECT_TRUE(CPU_EQUAL(&initial, &after_zeros));

    // Looks for the lowest allowed processor among the 64 that one mask can name. If processors 2
    // and 3 are allowed it stops at 2, and masks[0] becomes 4.
    int cpu = 0;
    while (cpu < 64 && !CPU_ISSET(cpu, &initial)) ++cpu;
    if (cpu == 64) GTEST_SKIP() << "no allowed processor in group 0";
    const long configured = sysconf(_SC_NPROCESSORS_CONF);

    // Group 0 gets one processor; the other groups' masks apply only where
    // such a group exists (bit 0 of a missing group is refused, too).
    uint64_t masks[8] = {uint64_t{1} << cpu, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_TRUE(SetThreadGroupAffinities(masks));
    const cpu_set_t pinned = ThreadAffinity();
    // With more than 64 processors configured, a later group's mask may add a processor of its
    // own, so a count of exactly 1 is expected only up to 64.
    if (configured <= 64) {
      EXPECT_EQ(CPU_COUNT(&pinned), 1);
      EXPECT_TRUE(CPU_ISSET(cpu, &pinned));
    }

    // Zeros again change nothing, also after a change.
    EXPECT_TRUE(SetThreadGroupAffinities(zeros));
    const cpu_set_t still = ThreadAffinity();
    EXPECT_TRUE(CPU_EQUAL(&pinned, &still));
    EXPECT_TRUE(SetThreadGroupAffinities(nullptr));
  }).join();
}
#endif

TEST(ProcessUtilsTest, ReportedProcessorCountOverride) {
  const int real = static_cast<int>(std::thread::hardware_concurrency());
  EXPECT_EQ(qo::ReportedProcessorCount(), real);
  qo::SetReportedProcessorCountForTesting(3);
  EXPECT_EQ(qo::ReportedProcessorCount(), 3);
  // Zero is an override like any other and is reported as 0; the -1 below brings the real count
  // back. The checks are EXPECTs, so a failure here still reaches that last reset.
  qo::SetReportedProcessorCountForTesting(0);
  EXPECT_EQ(qo::ReportedProcessorCount(), 0);
  qo::SetReportedProcessorCountForTesting(-1);
  EXPECT_EQ(qo::ReportedProcessorCount(), real);
}

}  // namespace
