#include "main/application.hpp"

#include <cstdio>

namespace quarvel {

int run_application(int, char**) {
  // The window shell is not built yet; say so rather than pretend.
  std::fputs("Quarvel: the window shell is not available in this build yet\n", stderr);
  return 0;
}

}  // namespace quarvel
