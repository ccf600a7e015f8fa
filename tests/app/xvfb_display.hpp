#pragma once
// A private X server for the smoke tests: Xvfb picks a free display itself (-displayfd),
// so tests running side by side never share one. It is asked to end (SIGTERM) with the display,
// so that it removes its socket in /tmp/.X11-unix; killed only if it will not.
#include <memory>
#include <string>

#include "support/process_runner.hpp"

namespace quarvel::test {

class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  bool started() const { return !name_.empty(); }
  // ":N"; empty when Xvfb could not start.
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

}  // namespace quarvel::test
