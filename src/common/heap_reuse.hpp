#pragma once
// Heap settings of the processes that pass large messages (the core and its harness).

namespace quarvel {

// Keeps freed blocks of up to 32 MiB in the heap, and up to 64 MiB of free heap, for the
// next message. By default a block of several MiB is mapped on its own and given back
// when freed, and every message then faults in fresh zeroed pages: for a 9 MiB harness
// message that was most of the exchange's time. Call once, first thing in main.
void keep_large_blocks_for_reuse();

}  // namespace quarvel
