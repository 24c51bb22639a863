#include "process_memory.h"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>

#include <fstream>
#endif

namespace qo_test {

#if defined(_WIN32)

namespace {

bool Counters(PROCESS_MEMORY_COUNTERS_EX* counters) {
  // K32GetProcessMemoryInfo lives in kernel32: no psapi import needed.
  return K32GetProcessMemoryInfo(GetCurrentProcess(),
                                 reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(counters),
                                 sizeof *counters) != 0;
}

}  // namespace

int64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  return Counters(&counters) ? static_cast<int64_t>(counters.WorkingSetSize) : -1;
}

int64_t PrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  if (!Counters(&counters)) return -1;
  // Both count the process's private committed memory; some implementations
  // of the call (wine 8) leave PrivateUsage at 0 and fill only the other.
  const SIZE_T bytes = counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
  return static_cast<int64_t>(bytes);
}

#elif defined(__linux__)

namespace {

// Fields of /proc/self/statm in pages: size, resident, shared (file-backed).
bool Statm(int64_t* resident, int64_t* shared) {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  return static_cast<bool>(statm >> size >> *resident >> *shared);
}

}  // namespace

int64_t ResidentBytes() {
  int64_t resident = 0;
  int64_t shared = 0;
  if (!Statm(&resident, &shared)) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

int64_t PrivateBytes() {
  int64_t resident = 0;
  int64_t shared = 0;
  if (!Statm(&resident, &shared)) return -1;
  return (resident - shared) * sysconf(_SC_PAGESIZE);
}

#else

int64_t ResidentBytes() { return -1; }
int64_t PrivateBytes() { return -1; }

#endif

}  // namespace qo_test
