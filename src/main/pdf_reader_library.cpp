/*
 * Opens the PDF reader library with local symbols and runs its entry, returning its status, or 101
 * after printing the load error.
 */
#include "main/pdf_reader_library.hpp"

#include <cstdio>

#include "main/image_entry.hpp"

namespace quarvel {

int open_pdf_reader() {
  auto entry = open_image_entry(kPdfReaderLibrary, kPdfReaderEntry, /*global=*/false);
  if (!entry) {
    std::fprintf(stderr, "quarvel: cannot open the PDF reader: %s\n", entry.error().c_str());
    return 101;
  }
  using Entry = int();
  return reinterpret_cast<Entry*>(*entry)();
}

}  // namespace quarvel
