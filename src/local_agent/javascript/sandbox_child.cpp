#include "local_agent/javascript/sandbox_child.hpp"

#include <cstdio>

namespace quarvel {

int run_javascript_child() {
  std::fputs("{\"error\":\"JavaScript 沙箱尚不可用\"}\n", stdout);
  return 0;
}

}  // namespace quarvel
