// Windows half of threading.h: the Win32 threads and synchronisation objects.
#include "win32.h"

#include <memory>

#include "threading.h"

namespace qo {
namespace {

// The primitives are one pointer each and all zero when new (SRWLOCK_INIT,
// CONDITION_VARIABLE_INIT, INIT_ONCE_STATIC_INIT): the header keeps a void*.
static_assert(sizeof(SRWLOCK) == sizeof(void*));
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*));
static_assert(sizeof(INIT_ONCE) == sizeof(void*));

SRWLOCK* Srw(void** p) { return reinterpret_cast<SRWLOCK*>(p); }
CONDITION_VARIABLE* Cv(void** p) { return reinterpret_cast<CONDITION_VARIABLE*>(p); }
INIT_ONCE* Once(void** p) { return reinterpret_cast<INIT_ONCE*>(p); }

[[noreturn]] void ThrowLastError() {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
}

DWORD WINAPI ThreadStart(void* param) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(param));
  // As with the standard threads, an exception that leaves the body ends the
  // process.
  try {
    (*body)();
  } catch (...) {
    std::terminate();
  }
  return 0;
}

}  // namespace

Thread::Thread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // Default stack size, starts at once; no name, priority or affinity.
  const HANDLE handle = ::CreateThread(nullptr, 0, &ThreadStart, owned.get(), 0, nullptr);
  if (handle == nullptr) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  owned.release();  // the thread owns it now
  handle_ = handle;
}

Thread::~Thread() {
  if (joinable()) std::terminate();
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (joinable()) std::terminate();
  handle_ = std::exchange(other.handle_, nullptr);
  return *this;
}

void Thread::join() {
  if (!joinable()) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  if (::GetThreadId(handle_) == ::GetCurrentThreadId()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  if (::WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) ThrowLastError();
  ::CloseHandle(handle_);
  handle_ = nullptr;
}

void Mutex::lock() { ::AcquireSRWLockExclusive(Srw(&lock_)); }
bool Mutex::try_lock() { return ::TryAcquireSRWLockExclusive(Srw(&lock_)) != FALSE; }
void Mutex::unlock() { ::ReleaseSRWLockExclusive(Srw(&lock_)); }

void ConditionVariable::notify_one() noexcept { ::WakeConditionVariable(Cv(&cv_)); }
void ConditionVariable::notify_all() noexcept { ::WakeAllConditionVariable(Cv(&cv_)); }

void ConditionVariable::wait(std::unique_lock<Mutex>& lock) {
  if (!lock.owns_lock()) {
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
  }
  if (!::SleepConditionVariableSRW(Cv(&cv_), Srw(&lock.mutex()->lock_), INFINITE, 0)) {
    ThrowLastError();
  }
}

bool OnceFlag::Begin() {
  BOOL pending = FALSE;
  if (!::InitOnceBeginInitialize(Once(&once_), 0, &pending, nullptr)) ThrowLastError();
  return pending != FALSE;
}

void OnceFlag::End(bool done) noexcept {
  // A failed run puts the flag back, so that the next caller runs the function.
  ::InitOnceComplete(Once(&once_), done ? 0 : INIT_ONCE_INIT_FAILED, nullptr);
}

}  // namespace qo
