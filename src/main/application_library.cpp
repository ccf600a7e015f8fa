#include "main/application_library.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "main/application.hpp"
#include "main/image_entry.hpp"

namespace quarvel {

void open_application(int argc, char** argv) {
  // Global, as if linked: plug-ins that GTK and GIO open later find the libraries it brought.
  auto entry = open_image_entry(kApplicationLibrary, kApplicationEntry, /*global=*/true);
  if (!entry) {
    std::fprintf(stderr, "无法启动Quarvel: %s\n", entry.error().c_str());
    std::fflush(nullptr);
    std::_Exit(kStartFailed);
  }
  using Entry = int(int, char**);
  std::exit(reinterpret_cast<Entry*>(*entry)(argc, argv));
}

}  // namespace quarvel
