#include "updates/process_end.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace quarvel {

void end_process_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  // Only the output streams: fflush(nullptr) would also wait for the lock of stdin,
  // which a thread blocked reading it holds for as long as it waits.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace quarvel
