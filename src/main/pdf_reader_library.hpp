#pragma once
// The PDF reader child lives in its own shared image beside the executable, opened only in
// that mode: poppler and its libraries load in this child and in no other process.
#include <string_view>

namespace quarvel {

inline constexpr std::string_view kPdfReaderLibrary = "quarvel-pdf.so";
// The library's one exported symbol: int (), run_pdf_reader_child.
inline constexpr const char* kPdfReaderEntry = "quarvel_run_pdf_reader";

// Opens the library and runs the child; the exit code. When the library cannot be opened, one
// line on standard error and 101: the parent reads that as a file it could not parse.
int open_pdf_reader();

}  // namespace quarvel
