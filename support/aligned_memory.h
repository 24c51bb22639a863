#pragma once
// Aligned heap blocks held by owning pointers whose deleter is the matching
// aligned release, and an allocator for standard containers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "zeroed_memory.h"

namespace qo {

// The aligned global allocation functions, called in one place each (the
// formatter would put a space between `operator new` and its arguments).
// clang-format off
inline void* AlignedNew(std::size_t bytes, std::size_t alignment) {
  return ::operator new(bytes, std::align_val_t{alignment});
}
inline void AlignedFree(void* p, std::size_t alignment) noexcept {
  ::operator delete(p, std::align_val_t{alignment});
}
// clang-format on

struct AlignedDelete {
  std::size_t alignment = 64;
  // Nonzero: the block came from AllocateZeroedPages with this byte count.
  std::size_t zeroed_bytes = 0;
  void operator()(void* p) const noexcept {
    if (zeroed_bytes != 0) {
      ReleaseZeroedPages(p, zeroed_bytes);
    } else {
      AlignedFree(p, alignment);
    }
  }
};

template <class T>
using AlignedPtr = std::unique_ptr<T[], AlignedDelete>;

// Uninitialised storage for `count` trivially constructible elements; throws
// std::bad_alloc when the memory cannot be had.
template <class T>
AlignedPtr<T> MakeAligned(std::size_t count, std::size_t alignment = 64) {
  static_assert(std::is_trivially_default_constructible_v<T>);
  void* p = AlignedNew(count * sizeof(T) == 0 ? 1 : count * sizeof(T), alignment);
  return AlignedPtr<T>(static_cast<T*>(p), AlignedDelete{alignment});
}

// `count` zero elements, 64-byte aligned, whose memory is committed as it is
// first written (zeroed_memory.h); throws std::bad_alloc when it cannot be had.
template <class T>
AlignedPtr<T> MakeZeroed(std::size_t count) {
  static_assert(std::is_trivially_default_constructible_v<T>);
  if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  const std::size_t bytes = count * sizeof(T) == 0 ? 1 : count * sizeof(T);
  return AlignedPtr<T>(static_cast<T*>(AllocateZeroedPages(bytes)), AlignedDelete{64, bytes});
}

template <class T, std::size_t Alignment>
struct AlignedAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = AlignedAllocator<U, Alignment>;
  };
  AlignedAllocator() noexcept = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(AlignedNew(n * sizeof(T), Alignment)); }
  void deallocate(T* p, std::size_t) noexcept { AlignedFree(p, Alignment); }
  template <class U>
  bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept {
    return true;
  }
};

}  // namespace qo
