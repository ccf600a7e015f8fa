#pragma once
// The children that parse files live in shared images of their own beside the executable, each
// opened only in its mode: poppler and its libraries load in the PDF reader child alone, libpng,
// libjpeg and libwebp in the image decoder child alone.
#include <string_view>

namespace quarvel {

struct ReaderLibrary {
  std::string_view file;
  const char* entry;  // the library's one exported symbol: int (), the child's run
  const char* name;   // for the line on standard error
};

inline constexpr ReaderLibrary kPdfReaderLibrary{"quarvel-pdf.so", "quarvel_run_pdf_reader", "the PDF reader"};
inline constexpr ReaderLibrary kImageDecoderLibrary{"quarvel-image-decoder.so", "quarvel_run_image_decoder",
                                                    "the image decoder"};

// Opens the library and runs the child from its entry; the exit code. When the library cannot be
// opened, one line on standard error and 101: the parent reads that as a file it could not parse.
int open_reader_library(const ReaderLibrary& library);

}  // namespace quarvel
