// The entry of the application library (see application_library.hpp), its one exported symbol.
#include "main/application.hpp"

extern "C" [[gnu::visibility("default")]] int quarvel_run_application(int argc, char** argv) {
  return quarvel::run_application(argc, argv);
}
