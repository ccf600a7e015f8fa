#pragma once
// One row of a table of reads: the value the read must give or, when the row names an error,
// that error and no value.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "local_agent_files/office/page_text.hpp"
#include "support/error_of.hpp"

namespace quarvel::test {

template <class T, class Expected>
void expect_read(const Result<T>& got, const Expected& value, std::string_view error) {
  if (error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, value);
  } else {
    EXPECT_EQ(error_of(got), error);
  }
}

// The text of a page that was read, or the read's error.
inline Result<std::string> text_of(const Result<PageText>& page) {
  if (!page) return std::unexpected(page.error());
  return page->text;
}

}  // namespace quarvel::test
