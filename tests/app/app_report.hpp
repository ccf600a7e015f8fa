#pragma once
// The lines a test build of the application writes to QUARVEL_TEST_REPORT.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "common/json.hpp"

namespace quarvel::test {

class AppReport {
 public:
  explicit AppReport(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }
  // Every complete line so far, parsed.
  std::vector<Json> lines() const;
  // The first line that satisfies `match`, waiting up to `timeout` for it.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout) const;
  // The lines that carry `key`.
  std::vector<Json> with(const char* key) const;

 private:
  std::filesystem::path file_;
};

}  // namespace quarvel::test
