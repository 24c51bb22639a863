// The overridable front of the platform layer; the OS-specific halves are in
// platform_posix.cpp and platform_win32.cpp.
#include "platform.h"

#include <chrono>

namespace qo::platform {
namespace {

// Constant-initialised, so it is usable from any static constructor.
constinit TestOverrides g_overrides{};

}  // namespace

// Replaces the whole set rather than merging: a field left empty in the new value goes back to the
// real platform, even if an earlier call had set it.
void SetTestOverrides(const TestOverrides& overrides) { g_overrides = overrides; }

bool DebuggerAttached() {
  // Tests whether the optional holds a value, not the value itself, so an override of false is
  // returned as false instead of falling through to the native check.
  if (g_overrides.debugger_attached) return *g_overrides.debugger_attached;
  return native::DebuggerAttached();
}

void DebuggerOutput(std::string_view text) {
  if (g_overrides.debugger_output != nullptr) {
    g_overrides.debugger_output(text);
    return;
  }
  native::DebuggerOutput(text);
}

bool StdoutIsTerminal() {
  if (g_overrides.stdout_is_terminal) return *g_overrides.stdout_is_terminal;
  return native::StdoutIsTerminal();
}

std::FILE* ConsoleStdout() {
  return g_overrides.console_stdout != nullptr ? g_overrides.console_stdout : stdout;
}

std::FILE* ConsoleStderr() {
  return g_overrides.console_stderr != nullptr ? g_overrides.console_stderr : stderr;
}

uint64_t CurrentThreadId() { return native::CurrentThreadId(); }
int32_t CurrentProcessId() { return native::CurrentProcessId(); }

int64_t PerformanceCounter() {
  // A held 0 counts as an override too. The counter and the frequency are overridden separately,
  // so a test that fixes only one of them combines it with the native value of the other.
  if (g_overrides.performance_counter) return *g_overrides.performance_counter;
  return native::PerformanceCounter();
}

int64_t PerformanceFrequency() {
  if (g_overrides.performance_frequency) return *g_overrides.performance_frequency;
  return native::PerformanceFrequency();
}

int64_t SystemTime100ns() {
  if (g_overrides.system_time_100ns) return *g_overrides.system_time_100ns;
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  // The cast drops any part finer than 100 ns: 1.23456789 s after the epoch gives 12,345,678.
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ComputerNameUtf8() { return native::ComputerNameUtf8(); }
int ActiveProcessorGroupCount() { return native::ActiveProcessorGroupCount(); }

bool SetCurrentThreadGroupAffinity(int group, uint64_t mask) {
  return native::SetCurrentThreadGroupAffinity(group, mask);
}

void SleepMicroseconds(uint32_t microseconds) {
  // Stops zero before the native half, which on Windows would still create a timer and enter an
  // alertable wait, where queued procedure calls can run.
  if (microseconds == 0) return;
  native::SleepMicroseconds(microseconds);
}

}  // namespace qo::platform
