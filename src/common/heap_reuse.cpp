#include "common/heap_reuse.hpp"

#include <malloc.h>

namespace quarvel {

void keep_large_blocks_for_reuse() {
  // 32 MiB is the most glibc takes for the first setting; the second is above what one
  // exchange frees at once (the message, its text and its copy read back).
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace quarvel
