#pragma once
// A sanitizer build (scripts/sanitize) runs the children that read hostile input unconfined
// (common/sanitizer_build.hpp), and its programs cannot live under an address-space limit. A test
// of what such a build lacks does not apply there: its first line says so, with the reason, and in
// every other build it runs as ever.
#include <gtest/gtest.h>

#include <string_view>

#include "common/sanitizer_build.hpp"

namespace quarvel::test {

// For the tests of the children's confinement itself.
inline constexpr std::string_view kChildrenUnconfined =
    "it installs no system call filter, path rule or address-space limit in the children";
// For a test that limits a sanitized process's address space.
inline constexpr std::string_view kNoAddressSpaceLimit =
    "the sanitizers' shadow memory alone is terabytes of address space";

}  // namespace quarvel::test

#define QUARVEL_SKIP_IN_SANITIZER_BUILD(why)       \
  if constexpr (::quarvel::build::kSanitizerBuild) \
  GTEST_SKIP() << "does not apply in a sanitizer build: " << (why)
