#pragma once
// Hands URLs and files to the system's default handlers without waiting for them.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(std::string_view url) = 0;
  virtual Status open_path(const std::filesystem::path& path) = 0;
};

}  // namespace quarvel
