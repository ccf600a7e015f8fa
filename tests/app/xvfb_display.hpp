#pragma once
// A private X server for the smoke tests: Xvfb picks a free display itself (-displayfd),
// so tests running side by side never share one.
#include <memory>
#include <string>

#include "support/process_runner.hpp"

namespace quarvel::test {

class XvfbDisplay {
 public:
  XvfbDisplay();
  bool started() const { return !name_.empty(); }
  // ":N"; empty when Xvfb could not start.
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<ChildProcess> server_;  // killed with the display
  std::string name_;
};

}  // namespace quarvel::test
