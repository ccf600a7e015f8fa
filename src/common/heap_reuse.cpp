#include "common/heap_reuse.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace quarvel {

void keep_large_blocks_for_reuse() {
  // 32 MiB is the most glibc takes for the first setting; the second is above what one
  // exchange frees at once (the message, its text and its copy read back).
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 << 20;
  if (size < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
  // Only advice: where the kernel has no huge pages, the buffer gets small ones as before.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace quarvel
