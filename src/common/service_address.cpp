/*
 * Returns the compiled address; only in testing builds, a set environment variable named by a
 * non-null env_override replaces it.
 */
#include "common/service_address.hpp"

#include <cstdlib>

#include "common/build_config.hpp"

namespace quarvel {

std::string configured_address(std::string_view compiled, const char* env_override) {
  if constexpr (build::kTesting) {
    if (env_override != nullptr) {
      if (const char* value = std::getenv(env_override); value != nullptr) return value;
    }
  }
  return std::string(compiled);
}

}  // namespace quarvel
