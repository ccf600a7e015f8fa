// Which addresses of a dropped "text/uri-list" become paths for the page.
#include "platform/gtk/file_drop.hpp"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(FileDrop, OnlyLocalFilesBecomePaths) {
  const char* const uris[] = {
      "file:///tmp/a%20b.txt",
      "file:///tmp/%E7%AC%94%E8%AE%B0.txt",
      "file://localhost/srv/x",
      "file://otherhost/srv/y",
      "https://example.com/page",
      "mailto:someone@example.com",
      "file:///p/%FF",
      "not an address",
      nullptr,
  };
  EXPECT_EQ(local_paths_of(uris),
            (std::vector<std::string>{"/tmp/a b.txt", "/tmp/笔记.txt", "/srv/x", "/p/\uFFFD"}));
  EXPECT_TRUE(local_paths_of(nullptr).empty());
}

}  // namespace
}  // namespace quarvel
