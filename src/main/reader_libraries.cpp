/*
 * Opens a reader child's shared image, resolves its entry symbol without global symbol visibility
 * and runs it, returning 101 when that fails.
 */
#include "main/reader_libraries.hpp"

#include <cstdio>

#include "main/image_entry.hpp"

namespace quarvel {

int open_reader_library(const ReaderLibrary& library) {
  auto entry = open_image_entry(library.file, library.entry, /*global=*/false);
  if (!entry) {
    std::fprintf(stderr, "quarvel: cannot open %s: %s\n", library.name, entry.error().c_str());
    return 101;
  }
  using Entry = int();
  return reinterpret_cast<Entry*>(*entry)();
}

}  // namespace quarvel
