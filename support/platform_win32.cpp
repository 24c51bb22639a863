// Windows half of the platform layer.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // processor groups need Windows 7
#endif
#include "win32.h"

#include <io.h>

#include <memory>
#include <type_traits>

#include "platform.h"

namespace qo::platform::native {
namespace {

constexpr int kComputerNameChars = 64;
// Three bytes for each of the 64 UTF-16 units. One unit needs at most 3 bytes in UTF-8, and a
// surrogate pair needs 4 for its two units, so a name that fits the wide buffer also fits here.
constexpr int kComputerNameBytes = 192;

// unique_ptr skips the deleter for null, so this suits handles from calls that report failure as
// null, not as INVALID_HANDLE_VALUE.
struct HandleClose {
  void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleClose>;

}  // namespace

bool DebuggerAttached() { return ::IsDebuggerPresent() != FALSE; }

void DebuggerOutput(std::string_view text) {
  // The API takes a terminated string; an embedded zero ends the text there.
  const std::string terminated(text);
  ::OutputDebugStringA(terminated.c_str());
}

bool StdoutIsTerminal() { return ::_isatty(::_fileno(stdout)) != 0; }

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::GetCurrentThreadId()); }

int32_t CurrentProcessId() { return static_cast<int32_t>(::GetCurrentProcessId()); }

int64_t PerformanceCounter() {
  // Starts at zero, so a failed query yields 0 rather than an indeterminate value.
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

int64_t PerformanceFrequency() {
  LARGE_INTEGER frequency{};
  ::QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

std::string ComputerNameUtf8() {
  wchar_t name[kComputerNameChars] = {};
  // On input the capacity including the terminator, on success the length without it. A name of 63
  // characters is therefore the longest that fits; a longer one makes the call fail and gives an
  // empty result.
  DWORD size = kComputerNameChars;
  if (!::GetComputerNameW(name, &size) || size == 0 || size > kComputerNameChars) return {};
  char utf8[kComputerNameBytes];
  // With an explicit length, no terminator is converted or counted, so the result is the exact
  // string size; 0 means failure.
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), utf8,
                                          kComputerNameBytes, nullptr, nullptr);
  if (bytes < 1 || bytes > kComputerNameBytes) return {};
  return std::string(utf8, static_cast<std::size_t>(bytes));
}

int ActiveProcessorGroupCount() {
  const WORD groups = ::GetActiveProcessorGroupCount();
  return groups == 0 ? 1 : static_cast<int>(groups);
}

bool SetCurrentThreadGroupAffinity(int group, uint64_t mask) {
  GROUP_AFFINITY affinity{};  // reserved words zero
  affinity.Mask = static_cast<KAFFINITY>(mask);
  affinity.Group = static_cast<WORD>(group);
  // The mask replaces the thread's earlier affinity, and the null last argument means that the
  // earlier one is not handed back.
  return ::SetThreadGroupAffinity(::GetCurrentThread(), &affinity, nullptr) != FALSE;
}

void SleepMicroseconds(uint32_t microseconds) {
  const UniqueHandle timer(::CreateWaitableTimerA(nullptr, TRUE, nullptr));
  if (!timer) return;
  LARGE_INTEGER due{};
  // Widened before multiplying, since large waits exceed 32 bits. 1500 microseconds become
  // -15,000; the negative sign makes the time relative.
  due.QuadPart = -10 * static_cast<LONGLONG>(microseconds);  // relative, 100-ns units
  // Waits only on a timer that was really set: the wait has no timeout, and an unset timer would
  // never signal.
  if (::SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE)) {
    // Alertable: an asynchronous procedure call ends the wait early.
    ::WaitForSingleObjectEx(timer.get(), INFINITE, TRUE);
  }
}

}  // namespace qo::platform::native
