#pragma once
// The error of a call that must have failed. A call that wrongly succeeded fails the test
// here, with a message, instead of crashing the test program on a read of a missing error.
#include <gtest/gtest.h>

#include <expected>
#include <source_location>

namespace quarvel::test {

template <class T, class E>
E error_of(const std::expected<T, E>& result, std::source_location where = std::source_location::current()) {
  if (result.has_value()) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "the call succeeded where it must fail";
    return E{};
  }
  return result.error();
}

}  // namespace quarvel::test
