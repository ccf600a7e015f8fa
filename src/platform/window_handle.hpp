#pragma once
// A native window as the core sees it: found by label, shown and focused.
#include <string>

#include "common/result.hpp"

namespace quarvel {

inline constexpr const char* kMainWindowLabel = "main";

class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status set_focus() = 0;
};

}  // namespace quarvel
