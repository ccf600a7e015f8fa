#pragma once
// Milliseconds on the steady clock and the median of a benchmark's runs.
#include <algorithm>
#include <chrono>
#include <vector>

namespace quarvel::bench {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Of an even number of runs: the mean of the middle two.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

}  // namespace quarvel::bench
