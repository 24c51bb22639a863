// Zeroed pages on POSIX: an anonymous private mapping, whose pages are shared
// zero pages until first written. Under AddressSanitizer the block comes from
// calloc instead, so that the sanitizer still guards its ends; its allocator
// maps large blocks afresh and does not clear them either.

#include "zeroed_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QO_ZEROED_FROM_CALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QO_ZEROED_FROM_CALLOC 1
#endif
#endif

namespace qo {

#if defined(QO_ZEROED_FROM_CALLOC)

namespace {
// The block starts at the first 64-byte boundary after the calloc result's
// first byte; the byte before it holds the distance back to that result.
constexpr std::size_t kAlignment = 64;
}  // namespace

void* AllocateZeroedPages(std::size_t bytes) {
  if (bytes > SIZE_MAX - kAlignment) throw std::bad_alloc();
  auto* base = static_cast<unsigned char*>(std::calloc(1, bytes + kAlignment));
  if (base == nullptr) throw std::bad_alloc();
  const std::size_t shift = kAlignment - reinterpret_cast<std::uintptr_t>(base) % kAlignment;
  unsigned char* block = base + shift;
  block[-1] = static_cast<unsigned char>(shift);
  return block;
}

void ReleaseZeroedPages(void* p, std::size_t) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p);
  std::free(block - block[-1]);
}

#else

void* AllocateZeroedPages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void ReleaseZeroedPages(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, bytes == 0 ? 1 : bytes);
}

#endif

}  // namespace qo
