#pragma once
// Threads, mutexes, condition variables and once-flags for the whole library.
//
// On POSIX these are the standard library's own types. On Windows they sit on
// the Win32 primitives directly (threads, slim reader/writer locks, condition
// variables, one-time initialisation): the DLL then needs no pthreads
// emulation, whose TLS slot and per-thread records would outlive every unload
// of the DLL in a host that loads it many times.
//
// Only the common subset is used by the library: Thread(callable), join(),
// joinable(); Mutex with std::lock_guard / std::unique_lock; ConditionVariable
// wait(lock), wait(lock, predicate), notify_one(), notify_all(); CallOnce.
// Failures throw std::system_error as the standard types do; a thread that
// cannot be created throws it with std::errc::resource_unavailable_try_again.

#if defined(_WIN32)
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>
#else
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace qo {

#if defined(_WIN32)

class Thread {
 public:
  Thread() noexcept = default;
  explicit Thread(std::function<void()> body);
  ~Thread();
  Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const noexcept { return handle_ != nullptr; }
  void join();

 private:
  void* handle_ = nullptr;
};

class Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  friend class ConditionVariable;
  void* lock_ = nullptr;  // SRWLOCK: one pointer, all zero when free
};

class ConditionVariable {
 public:
  constexpr ConditionVariable() noexcept = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;
  // Like the standard one: the lock is held again on return, and a wake-up
  // may be spurious.
  void wait(std::unique_lock<Mutex>& lock);
  template <class Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }

 private:
  void* cv_ = nullptr;  // CONDITION_VARIABLE: one pointer, zero when new
};

class OnceFlag {
 public:
  constexpr OnceFlag() noexcept = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

 private:
  template <class F>
  friend void CallOnce(OnceFlag& flag, F&& f);
  // Whether the caller is the one to run the function; false once it has run
  // (waiting meanwhile for another caller that runs it).
  bool Begin();
  // The run ended: done, or failed by an exception (the next caller runs it).
  void End(bool done) noexcept;
  void* once_ = nullptr;  // INIT_ONCE: one pointer, zero when new
};

// Runs f exactly once per flag, as std::call_once does: concurrent callers
// return only after it has completed; an exception leaves the flag unset and
// reaches the caller that ran f.
template <class F>
void CallOnce(OnceFlag& flag, F&& f) {
  if (!flag.Begin()) return;
  try {
    std::forward<F>(f)();
  } catch (...) {
    flag.End(false);
    throw;
  }
  flag.End(true);
}

#else

using Thread = std::thread;
using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;
using OnceFlag = std::once_flag;

template <class F>
void CallOnce(OnceFlag& flag, F&& f) {
  std::call_once(flag, std::forward<F>(f));
}

#endif

}  // namespace qo
