#pragma once
// The operating-system services that the support layer uses, behind one small
// interface. platform_posix.cpp and platform_win32.cpp implement the `native`
// functions; everything else calls the unqualified ones, which honour the test
// overrides below before falling through to the native version.
//
// POSIX notes:
// - The debugger is the tracer of the process (TracerPid in /proc/self/status).
//   Strace and similar tools count as tracers too, so debugger output is
//   dropped on POSIX: a debugger user breaks on native::DebuggerOutput, and
//   tests capture it through the override. Nothing reaches the host's streams.
// - The performance counter is CLOCK_MONOTONIC in nanoseconds, its frequency
//   1,000,000,000 Hz.
// - Processor group g is CPUs 64g .. 64g + 63.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace qo::platform {

bool DebuggerAttached();
// Sends exactly these characters to the debugger output.
void DebuggerOutput(std::string_view text);
// Whether standard output (its file descriptor) is a terminal.
bool StdoutIsTerminal();
// The streams the colour console writes to: stdout and stderr unless a test
// redirects them.
std::FILE* ConsoleStdout();
std::FILE* ConsoleStderr();

uint64_t CurrentThreadId();
int32_t CurrentProcessId();

// Monotonic performance counter and its frequency in Hz (never 0 on a working
// system; callers still guard the division).
int64_t PerformanceCounter();
int64_t PerformanceFrequency();
// The standard system clock in 100-ns units since 1970-01-01 UTC.
int64_t SystemTime100ns();

// The computer name in UTF-8; empty when it cannot be read or when its
// reported length is 0 or more than 64 characters.
std::string ComputerNameUtf8();
// Number of active processor groups (at least 1).
int ActiveProcessorGroupCount();
// Restricts the calling thread to the processors of `mask` in `group`; false
// when the system refuses (an empty mask, processors that do not exist).
bool SetCurrentThreadGroupAffinity(int group, uint64_t mask);
// Sleeps the calling thread; a signal (POSIX) or an asynchronous procedure
// call (Windows) delivered to it ends the wait early. 0 returns at once.
void SleepMicroseconds(uint32_t microseconds);

namespace native {
bool DebuggerAttached();
void DebuggerOutput(std::string_view text);
bool StdoutIsTerminal();
uint64_t CurrentThreadId();
int32_t CurrentProcessId();
int64_t PerformanceCounter();
int64_t PerformanceFrequency();
std::string ComputerNameUtf8();
int ActiveProcessorGroupCount();
bool SetCurrentThreadGroupAffinity(int group, uint64_t mask);
void SleepMicroseconds(uint32_t microseconds);
}  // namespace native

// Test seam. Every field left empty (null) means "the real platform". Set the
// overrides before the threads that log start, and restore {} afterwards: they
// are read without a lock.
struct TestOverrides {
  std::optional<bool> debugger_attached;
  // Receives what the debugger output would; the real output is skipped.
  void (*debugger_output)(std::string_view text) = nullptr;
  std::optional<bool> stdout_is_terminal;
  std::FILE* console_stdout = nullptr;
  std::FILE* console_stderr = nullptr;
  std::optional<int64_t> performance_counter;
  std::optional<int64_t> performance_frequency;
  std::optional<int64_t> system_time_100ns;
};
void SetTestOverrides(const TestOverrides& overrides);

}  // namespace qo::platform
