#pragma once
// Heap use of a benchmark program: linking heap_peak.cpp replaces the global operator
// new and delete with ones that count every block's usable size.
#include <cstddef>

namespace quarvel::bench {

// Starts a measurement: the peak is reset to what is live now, which is returned.
std::size_t start_heap_peak();

// The highest heap use since `start_heap_peak`, above what was live then, in MiB.
double heap_peak_mib_since(std::size_t live_at_start);

}  // namespace quarvel::bench
