#include "local_agent/workflow/workflow_child.hpp"

#include <cstdio>

namespace quarvel {

int run_workflow_child() {
  std::fputs("{\"error\":\"工作流尚不可用\"}\n", stdout);
  return 0;
}

}  // namespace quarvel
