// Opening one folder below a held one without following a link: what each kind of entry gives.
#include "platform/dir_handles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

int error_of_open(int held, const std::string& name) {
  auto opened = open_dir_no_follow(held, name);
  return opened ? 0 : opened.error();
}

TEST(OpenDirNoFollow, OpensAFolderAndNamesWhatElseItFound) {
  const fs::path base = test::make_temp_dir("handles");
  fs::create_directories(base / "folder");
  std::ofstream(base / "file") << "x";
  fs::create_directory_symlink(base / "folder", base / "link");
  const OwnedFd held(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());

  EXPECT_TRUE(open_dir_no_follow(held.get(), "folder").has_value());
  EXPECT_EQ(error_of_open(held.get(), "link"), ELOOP);
  EXPECT_EQ(error_of_open(held.get(), "file"), ENOTDIR);
  EXPECT_EQ(error_of_open(held.get(), "missing"), ENOENT);
}

}  // namespace
}  // namespace quarvel
