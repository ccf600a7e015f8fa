#pragma once
// A benchmark has no use for a failed step: it says why and stops with exit code 2.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace quarvel::bench {

template <class T>
T must(Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "failed: %s\n", result.error().c_str());
    std::exit(2);
  }
  return std::move(*result);
}

inline void must(const Status& status) {
  if (!status) {
    std::fprintf(stderr, "failed: %s\n", status.error().c_str());
    std::exit(2);
  }
}

inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace quarvel::bench
