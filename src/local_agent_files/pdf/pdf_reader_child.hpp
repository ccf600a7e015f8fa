#pragma once
// The PDF reader child: one request on standard input, the answer on standard output (see
// pdf_reader_protocol.hpp). Runs inside the PDF image that the executable opens in this mode,
// so no other mode loads poppler. The parent caps its address space and its time.
#include <string_view>

namespace quarvel {

inline constexpr std::string_view kPdfTextSwitch = "--quarvel-pdf-text";

// The exit code: 0 once the answer is written, 101 when the request or the answer failed.
int run_pdf_reader_child();

}  // namespace quarvel
