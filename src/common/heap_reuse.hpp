#pragma once
// Heap settings of the processes that pass large messages (the core and its harness).

#include <cstddef>

namespace quarvel {

// Keeps freed blocks of up to 32 MiB in the heap, and up to 64 MiB of free heap, for the
// next message. By default a block of several MiB is mapped on its own and given back
// when freed, and every message then faults in fresh zeroed pages: for a 9 MiB harness
// message that was most of the exchange's time. Call once, first thing in main.
void keep_large_blocks_for_reuse();

// Asks for huge pages in a large buffer that has not been written yet (a no-op for one
// under 4 MiB): a fresh page costs a fault each, which on some machines (virtual ones
// above all) is most of the time a first large message takes.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace quarvel
