#include "app/xvfb_display.hpp"

#include <signal.h>

namespace quarvel::test {

XvfbDisplay::XvfbDisplay() {
  server_ = std::make_unique<ChildProcess>(
      "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1200x24"});
  if (!server_->started()) return;
  auto number = server_->read_line(20s);
  if (number && !number->empty()) name_ = ":" + *number;
}

XvfbDisplay::~XvfbDisplay() {
  if (!server_ || !server_->started()) return;
  ::kill(server_->pid(), SIGTERM);
  // Bounds a hang only; the child's own end kills a server that is still there.
  server_->wait_exit(10s);
}

}  // namespace quarvel::test
