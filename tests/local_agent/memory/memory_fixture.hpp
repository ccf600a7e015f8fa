#pragma once
// A memory folder on disk for the memory tests: an account folder of its own, the folder of
// workspace "w1" below it, and ways to put files there as a user or another program would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/hashes.hpp"
#include "local_agent/memory/memory_folder.hpp"
#include "local_agent/memory/memory_tools.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {

// The action of a memory tool by the name the model calls it.
inline MemoryAction memory_action(std::string_view tool) {
  if (tool == "memory_read") return MemoryAction::read;
  if (tool == "memory_delete") return MemoryAction::remove;
  if (tool == "memory_write") return MemoryAction::write;
  throw std::invalid_argument("not a memory tool: " + std::string(tool));
}

class MemoryTest : public ::testing::Test {
 protected:
  static constexpr const char* kWorkspace = "w1";

  std::filesystem::path workspace_dir() const { return account_ / sha256_hex(kWorkspace); }
  std::filesystem::path memory_path() const { return workspace_dir() / "agent-memory"; }

  // The folder, created when missing.
  MemoryFolder folder() {
    auto found = memory_dir(account_, kWorkspace, /*create=*/true);
    if (!found || !*found) throw std::runtime_error("no memory folder: " + (found ? "absent" : found.error()));
    return std::move(**found);
  }

  void put(const std::string& file, const std::string& bytes) {
    std::filesystem::create_directories(memory_path());
    std::ofstream(memory_path() / file, std::ios::binary) << bytes;
  }
  std::string bytes_of(const std::string& file) const {
    std::ifstream in(memory_path() / file, std::ios::binary);
    if (!in) return "(missing)";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    if (!std::filesystem::exists(memory_path())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(memory_path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // Sets the file's last write (and access) time, without following a link.
  void set_written(const std::string& file, std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const struct timespec stamp = {ns / 1'000'000'000, ns % 1'000'000'000};
    const struct timespec times[2] = {stamp, stamp};
    if (::utimensat(AT_FDCWD, (memory_path() / file).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("utimensat " + file);
    }
  }
  // `ago` before now; a negative `ago` lies in the future.
  void written_ago(const std::string& file, std::chrono::seconds ago) {
    set_written(file, std::chrono::system_clock::now() - ago);
  }

  std::filesystem::path account_ = make_temp_dir("account");
};

}  // namespace quarvel::test
