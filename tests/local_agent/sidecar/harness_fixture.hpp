#pragma once
// Harnesses in temporary resource folders, and what the tests look at afterwards.
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "support/process_state.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {

// A fresh resource folder holding `program` as harness/quarvel-harness. A copy, since the
// core refuses a linked harness.
inline std::filesystem::path install_harness(const std::filesystem::path& program) {
  const auto folder = make_temp_dir("resources") / "harness";
  std::filesystem::create_directories(folder);
  const auto harness = folder / "quarvel-harness";
  std::filesystem::copy_file(program, harness);
  return harness;
}

inline std::filesystem::path install_test_harness() { return install_harness(test_harness_exe()); }

// The first line for the test harness: a "start" message carrying its script.
inline Json scripted_start(Json steps) {
  return Json{{"type", "start"}, {"messages", Json::array()}, {"tools", Json::array()}, {"script", std::move(steps)}};
}

inline bool exists_itself(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

}  // namespace quarvel::test
