#pragma once
// Process and thread utilities over the platform layer.

#include <cstdint>
#include <string>

// Id of the calling thread, cached per thread after the first call.
uint64_t GetCachedThreadId();
// The platform's current thread id, widened with zeros.
uint64_t GetCurrentThreadIdRaw();
// The process id, read once per process.
int32_t GetCachedProcessId();
// The computer name in UTF-8, or empty when it cannot be read.
std::string GetComputerNameUtf8();
// One processor mask per processor group 0..7; applies the masks of the active
// groups to the calling thread. Always true.
bool SetThreadGroupAffinities(const uint64_t* masks);
bool AlwaysFalse();
// Sleeps the calling thread; an interruption (a signal on POSIX, an APC on
// Windows) ends the wait early.
void SleepMicroseconds(uint32_t microseconds);

namespace qo {
// Logical processors the system reports (may be 0 on odd platforms). Tests can
// override the answer; a negative override restores the real one.
int ReportedProcessorCount();
void SetReportedProcessorCountForTesting(int count);
}  // namespace qo
