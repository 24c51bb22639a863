// Zeroed pages on Windows: VirtualAlloc commits zero pages that count against
// the commit limit but join the working set only when touched.
#include "win32.h"

#include <new>

#include "zeroed_memory.h"

namespace qo {

void* AllocateZeroedPages(std::size_t bytes) {
  void* p =
      ::VirtualAlloc(nullptr, bytes == 0 ? 1 : bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void ReleaseZeroedPages(void* p, std::size_t) noexcept {
  if (p != nullptr) ::VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace qo
