// Pieces of the C++ runtime that the Windows DLL provides itself, so that a
// host that loads and unloads it many times in one process gets everything
// back on each unload. Linked into the DLL only (see the top-level
// CMakeLists.txt); test programs keep the toolchain's runtime.
//
// The toolchain's versions (static-init guards, thread-local variables, which
// every caught exception uses) go through its pthreads emulation, which takes
// a Windows TLS slot on first use and never frees it: after about a thousand
// loads the process has none left and the emulation aborts it.
#include "win32.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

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

// Thread-local variables. The compiler turns each into a control object and
// calls __emutls_get_address for the calling thread's copy. Each thread that
// touches one gets a table of its copies, held in one TLS slot of the DLL's;
// a table goes when its thread ends, and at unload every table that is left
// goes and so does the slot.
struct EmutlsObject {  // the compiler's layout
  uintptr_t size;
  uintptr_t align;
  uintptr_t index;  // 1-based, 0 until first use
  void* initial;    // the initial bytes, or null for all zero
};

struct EmutlsTable {
  EmutlsTable* prev;
  EmutlsTable* next;
  uintptr_t size;
  void** copies;  // [size], null until the variable is first used
};

SRWLOCK g_tls_lock = SRWLOCK_INIT;
DWORD g_tls_slot = TLS_OUT_OF_INDEXES;
uintptr_t g_tls_variables = 0;
EmutlsTable* g_tls_tables = nullptr;  // every thread's, for the unload

[[noreturn]] void OutOfMemory() {
  // What the toolchain's version does too: there is no way to report it.
  std::abort();
}

DWORD TlsSlot() {
  DWORD slot = __atomic_load_n(&g_tls_slot, __ATOMIC_ACQUIRE);
  if (slot != TLS_OUT_OF_INDEXES) return slot;
  ::AcquireSRWLockExclusive(&g_tls_lock);
  slot = g_tls_slot;
  if (slot == TLS_OUT_OF_INDEXES) {
    slot = ::TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES) OutOfMemory();
    __atomic_store_n(&g_tls_slot, slot, __ATOMIC_RELEASE);
  }
  ::ReleaseSRWLockExclusive(&g_tls_lock);
  return slot;
}

void FreeTable(EmutlsTable* table) {
  for (uintptr_t i = 0; i < table->size; ++i) {
    if (table->copies[i] != nullptr) ::_aligned_free(table->copies[i]);
  }
  std::free(static_cast<void*>(table->copies));
  std::free(table);
}

// Called with g_tls_lock held.
void Unlink(EmutlsTable* table) {
  if (table->prev != nullptr)
    table->prev->next = table->next;
  else
    g_tls_tables = table->next;
  if (table->next != nullptr) table->next->prev = table->prev;
}

// The calling thread's table, grown to hold `index`.
EmutlsTable* ThreadTable(DWORD slot, uintptr_t index) {
  auto* table = static_cast<EmutlsTable*>(::TlsGetValue(slot));
  if (table != nullptr && index <= table->size) return table;
  if (table == nullptr) {
    table = static_cast<EmutlsTable*>(std::calloc(1, sizeof(EmutlsTable)));
    if (table == nullptr) OutOfMemory();
    ::AcquireSRWLockExclusive(&g_tls_lock);
    table->next = g_tls_tables;
    if (g_tls_tables != nullptr) g_tls_tables->prev = table;
    g_tls_tables = table;
    ::ReleaseSRWLockExclusive(&g_tls_lock);
    ::TlsSetValue(slot, table);
  }
  const uintptr_t size = index + 16;
  void* const grown = std::realloc(static_cast<void*>(table->copies), size * sizeof(void*));
  if (grown == nullptr) OutOfMemory();
  table->copies = static_cast<void**>(grown);
  std::memset(table->copies + table->size, 0, (size - table->size) * sizeof(void*));
  table->size = size;
  return table;
}

void* NewCopy(const EmutlsObject* object) {
  const uintptr_t align = object->align > sizeof(void*) ? object->align : sizeof(void*);
  void* const copy = ::_aligned_malloc(object->size == 0 ? 1 : object->size, align);
  if (copy == nullptr) OutOfMemory();
  if (object->initial != nullptr)
    std::memcpy(copy, object->initial, object->size);
  else
    std::memset(copy, 0, object->size);
  return copy;
}

// The calling thread is ending: its copies go.
void ThreadEnds() {
  const DWORD slot = __atomic_load_n(&g_tls_slot, __ATOMIC_ACQUIRE);
  if (slot == TLS_OUT_OF_INDEXES) return;
  auto* const table = static_cast<EmutlsTable*>(::TlsGetValue(slot));
  if (table == nullptr) return;
  ::TlsSetValue(slot, nullptr);
  ::AcquireSRWLockExclusive(&g_tls_lock);
  Unlink(table);
  ::ReleaseSRWLockExclusive(&g_tls_lock);
  FreeTable(table);
}

// The DLL is unloaded: no thread runs its code any more (a handle holds the
// DLL until it is freed), so every table that is left goes, and the slot with
// them.
void ModuleUnloads() {
  ::AcquireSRWLockExclusive(&g_tls_lock);
  while (g_tls_tables != nullptr) {
    EmutlsTable* const table = g_tls_tables;
    Unlink(table);
    FreeTable(table);
  }
  if (g_tls_slot != TLS_OUT_OF_INDEXES) ::TlsFree(g_tls_slot);
  __atomic_store_n(&g_tls_slot, TLS_OUT_OF_INDEXES, __ATOMIC_RELEASE);
  ::ReleaseSRWLockExclusive(&g_tls_lock);
}

}  // namespace

extern "C" void* __emutls_get_address(EmutlsObject* object) {
  uintptr_t index = __atomic_load_n(&object->index, __ATOMIC_ACQUIRE);
  if (index == 0) {
    ::AcquireSRWLockExclusive(&g_tls_lock);
    index = object->index;
    if (index == 0) {
      index = ++g_tls_variables;
      __atomic_store_n(&object->index, index, __ATOMIC_RELEASE);
    }
    ::ReleaseSRWLockExclusive(&g_tls_lock);
  }
  EmutlsTable* const table = ThreadTable(TlsSlot(), index);
  void*& copy = table->copies[index - 1];
  if (copy == nullptr) copy = NewCopy(object);
  return copy;
}

// Called by the compiler's start-up code for variables whose definition is
// common to several objects: the largest size and alignment win.
extern "C" void __emutls_register_common(EmutlsObject* object, uintptr_t size, uintptr_t align,
                                         void* initial) {
  if (object->size < size) {
    object->size = size;
    object->initial = nullptr;
  }
  if (object->align < align) object->align = align;
  if (initial != nullptr && size == object->size) object->initial = initial;
}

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
  if (reason == DLL_THREAD_DETACH) ThreadEnds();
  // A null `reserved` means an unload by FreeLibrary; at process exit the
  // whole address space goes anyway, and other threads may still be running.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    __gnu_cxx::__freeres();
    ModuleUnloads();
  }
  return TRUE;
}
