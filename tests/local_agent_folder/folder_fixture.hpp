#pragma once
// A work folder and, beside it, a folder "outside" that nothing done through the work
// folder may read or change; plus the file helpers the folder tests share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "common/owned_fd.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in a folder, links included and not followed.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A folder's identity as statfs tells it: the file system's id (the number `stat -f -c %i`
// shows in hex) and the inode, in decimal. None where the file system reports no id.
inline std::optional<std::string> file_system_identity(const std::filesystem::path& path) {
  struct statfs volume {};
  struct stat info {};
  if (::statfs(path.c_str(), &volume) != 0 || ::stat(path.c_str(), &info) != 0) {
    throw std::runtime_error("no " + path.string());
  }
  const std::uint64_t id = std::uint64_t{static_cast<std::uint32_t>(volume.f_fsid.__val[0])} << 32 |
                           static_cast<std::uint32_t>(volume.f_fsid.__val[1]);
  if (id == 0) return std::nullopt;
  return std::to_string(id) + ":" + std::to_string(info.st_ino);
}

// The form identities were stored in before: the device number and the inode.
inline std::string device_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("no " + path.string());
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("no " + path.string());
  return info.st_mode & 07777;
}

class FolderTest : public ::testing::Test {
 protected:
  FolderTest() {
    const auto base = make_temp_dir("folder");
    root_ = base / "work";
    outside_ = base / "outside";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(outside_);
    write_file(outside_ / "secret.txt", "outside");
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + root_.string());
    folder_.reset(fd);
  }

  // The folder outside is exactly as the fixture made it.
  void expect_outside_untouched() {
    EXPECT_EQ(names_in(outside_), std::set<std::string>{"secret.txt"});
    EXPECT_EQ(read_file(outside_ / "secret.txt"), "outside");
  }

  // Names in a folder of the work tree that a write left behind.
  static std::set<std::string> temporary_names(const std::filesystem::path& folder) {
    std::set<std::string> left;
    for (const std::string& name : names_in(folder)) {
      if (name.starts_with(".quarvel-")) left.insert(name);
    }
    return left;
  }

  int folder() const { return folder_.get(); }

  std::filesystem::path root_;
  std::filesystem::path outside_;
  OwnedFd folder_;
};

}  // namespace quarvel::test
