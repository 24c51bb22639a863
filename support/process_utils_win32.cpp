// The per-thread cached thread id on Windows.
//
// thread_local is emulated on this toolchain through a TLS slot of the
// runtime's that is never given back, which a host that loads and unloads the
// DLL many times would run out of. The cache uses a slot of its own instead:
// taken on first use and freed with the module's statics, that is when the
// DLL is unloaded (or the program exits).
#include "win32.h"

#include <cstdint>

#include "process_utils.h"

namespace {

class ThreadIdSlot {
 public:
  constexpr ThreadIdSlot() = default;
  ~ThreadIdSlot() {
    if (slot_ != TLS_OUT_OF_INDEXES) ::TlsFree(slot_);
  }
  ThreadIdSlot(const ThreadIdSlot&) = delete;
  ThreadIdSlot& operator=(const ThreadIdSlot&) = delete;

  // TLS_OUT_OF_INDEXES when the process has no slot left.
  DWORD Get() {
    ::InitOnceExecuteOnce(&once_, &Allocate, this, nullptr);
    return slot_;
  }

 private:
  static BOOL CALLBACK Allocate(INIT_ONCE* /*once*/, void* self, void** /*context*/) {
    static_cast<ThreadIdSlot*>(self)->slot_ = ::TlsAlloc();
    return TRUE;
  }

  INIT_ONCE once_ = INIT_ONCE_STATIC_INIT;
  DWORD slot_ = TLS_OUT_OF_INDEXES;
};

constinit ThreadIdSlot g_thread_id_slot;

}  // namespace

uint64_t GetCachedThreadId() {
  const DWORD slot = g_thread_id_slot.Get();
  if (slot == TLS_OUT_OF_INDEXES) return GetCurrentThreadIdRaw();
  // A running thread's id is never 0, so 0 (a new slot's value) means "not
  // cached yet".
  if (void* const cached = ::TlsGetValue(slot); cached != nullptr) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cached));
  }
  const uint64_t id = GetCurrentThreadIdRaw();
  ::TlsSetValue(slot, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  return id;
}
