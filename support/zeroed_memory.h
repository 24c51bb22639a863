#pragma once
// Zero-filled blocks whose pages are committed by the system as they are first
// written: a large buffer that starts as zeros costs resident memory only for
// the part that is used.

#include <cstddef>

namespace qo {

// At least `bytes` zero bytes, aligned to at least 64 bytes; throws
// std::bad_alloc when the memory cannot be had. `bytes` 0 gives a valid block.
void* AllocateZeroedPages(std::size_t bytes);
// Releases a block of AllocateZeroedPages, given the same byte count.
void ReleaseZeroedPages(void* p, std::size_t bytes) noexcept;

}  // namespace qo
