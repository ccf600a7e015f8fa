/*
 * Counts live heap bytes through the replaced operator new and delete, using each block's usable
 * size from malloc, and keeps the highest count in g_peak. start_heap_peak resets that peak to the
 * live count, so heap_peak_mib_since reports only growth after it.
 */
#include "heap_peak.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_allocation(std::size_t size) {
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop also ends when another thread has already stored a
  // higher value.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  // malloc(0) may return null, which would throw below; asking for one byte avoids that.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  note_allocation(malloc_usable_size(block));
  return block;
}
// Libraries' own frees pair with this operator new, which takes its blocks from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(pointer));
  std::free(pointer);
}
#pragma GCC diagnostic pop
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace quarvel::bench {

std::size_t start_heap_peak() {
  const std::size_t live = g_live.load();
  g_peak.store(live);
  return live;
}

double heap_peak_mib_since(std::size_t live_at_start) {
  return static_cast<double>(g_peak.load() - live_at_start) / (1024.0 * 1024.0);
}

}  // namespace quarvel::bench
