// Pieces of the C++ runtime that the Windows DLL provides itself, so that a
// host that loads and unloads it many times in one process gets everything
// back on each unload. Linked into the DLL only (see the top-level
// CMakeLists.txt); test programs keep the toolchain's runtime.
//
// The toolchain's versions go through its pthreads emulation, which takes a
// Windows TLS slot on first use and never frees it: after about a thousand
// loads the process has none left and the emulation aborts it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

namespace {

// Guards of function-local statics. One lock and one condition variable for
// all of them: initialisations are few and short, and both objects are plain
// constant-initialised words that hold no system resource.
SRWLOCK g_guard_lock = SRWLOCK_INIT;
CONDITION_VARIABLE g_guard_done = CONDITION_VARIABLE_INIT;

// The guard's first byte is the "initialised" flag that the compiler's own
// fast path reads; the second marks an initialisation in progress.
char* Done(int64_t* guard) { return reinterpret_cast<char*>(guard); }
char* Busy(int64_t* guard) { return reinterpret_cast<char*>(guard) + 1; }

}  // namespace

namespace __gnu_cxx {
// The runtime's hook that frees its emergency exception-object pool, made at
// load and otherwise kept for the life of the process.
void __freeres() noexcept;
}  // namespace __gnu_cxx

// The compiler calls these around the first run of a function-local static's
// initialiser (C++ ABI): acquire returns 1 when the caller is to run it, 0
// when it has run; a caller that finds it running waits for the end.
extern "C" int __cxa_guard_acquire(int64_t* guard) {
  if (__atomic_load_n(Done(guard), __ATOMIC_ACQUIRE) != 0) return 0;
  ::AcquireSRWLockExclusive(&g_guard_lock);
  for (;;) {
    if (__atomic_load_n(Done(guard), __ATOMIC_RELAXED) != 0) {
      ::ReleaseSRWLockExclusive(&g_guard_lock);
      return 0;
    }
    if (*Busy(guard) == 0) {
      *Busy(guard) = 1;
      ::ReleaseSRWLockExclusive(&g_guard_lock);
      return 1;
    }
    ::SleepConditionVariableSRW(&g_guard_done, &g_guard_lock, INFINITE, 0);
  }
}

extern "C" void __cxa_guard_release(int64_t* guard) noexcept {
  ::AcquireSRWLockExclusive(&g_guard_lock);
  *Busy(guard) = 0;
  __atomic_store_n(Done(guard), 1, __ATOMIC_RELEASE);
  ::ReleaseSRWLockExclusive(&g_guard_lock);
  ::WakeAllConditionVariable(&g_guard_done);
}

// The initialiser threw: the next caller runs it again.
extern "C" void __cxa_guard_abort(int64_t* guard) noexcept {
  ::AcquireSRWLockExclusive(&g_guard_lock);
  *Busy(guard) = 0;
  ::ReleaseSRWLockExclusive(&g_guard_lock);
  ::WakeAllConditionVariable(&g_guard_done);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
  // A null `reserved` means an unload by FreeLibrary; at process exit the
  // whole address space goes anyway, and other threads may still be running.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
  return TRUE;
}
