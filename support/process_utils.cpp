/*
 * Offers process and thread helpers on top of the platform layer, adding cached ids, a walk over
 * the processor groups and a replaceable processor count. An id is fetched through the platform on
 * first use and then kept, so later calls skip the system query.
 */
#include "process_utils.h"

#include <atomic>
#include <thread>

#include "platform.h"

namespace {

constexpr int kProcessorGroups = 8;

}  // namespace

#if !defined(_WIN32)
// Windows: process_utils_win32.cpp.
uint64_t GetCachedThreadId() {
  thread_local const uint64_t id = GetCurrentThreadIdRaw();
  return id;
}
#endif

uint64_t GetCurrentThreadIdRaw() { return qo::platform::CurrentThreadId(); }

int32_t GetCachedProcessId() {
  static const int32_t id = qo::platform::CurrentProcessId();
  return id;
}

std::string GetComputerNameUtf8() { return qo::platform::ComputerNameUtf8(); }

bool SetThreadGroupAffinities(const uint64_t* masks) {
  if (masks == nullptr) return true;
  bool any = false;
  // All-zero masks count as no request and leave the thread's affinity untouched.
  for (int g = 0; g < kProcessorGroups; ++g) any = any || masks[g] != 0;
  if (!any) return true;
  const int groups = qo::platform::ActiveProcessorGroupCount();
  // A thread lives in one group at a time: the last call that succeeds wins.
  for (int g = 0; g < kProcessorGroups && g < groups; ++g) {
    // A refused call leaves the earlier setting in force. With two groups and masks 3, 0, 15,
    // group 0 is applied, group 1 refused and group 2 never tried.
    qo::platform::SetCurrentThreadGroupAffinity(g, masks[g]);
  }
  return true;
}

bool AlwaysFalse() { return false; }

void SleepMicroseconds(uint32_t microseconds) { qo::platform::SleepMicroseconds(microseconds); }

namespace qo {
namespace {

// -1 means no override, which leaves 0 usable as a forced count.
std::atomic<int> g_processor_count_override{-1};

}  // namespace

int ReportedProcessorCount() {
  const int forced = g_processor_count_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced;
  return static_cast<int>(std::thread::hardware_concurrency());
}

void SetReportedProcessorCountForTesting(int count) {
  g_processor_count_override.store(count < 0 ? -1 : count, std::memory_order_relaxed);
}

}  // namespace qo
