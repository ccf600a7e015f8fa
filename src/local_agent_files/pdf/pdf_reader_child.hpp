#pragma once
// The PDF reader child: one request on standard input, the answer on standard output (see
// pdf_reader_protocol.hpp). Runs inside the PDF image that the executable opens in this mode,
// so no other mode loads poppler. The parent caps its address space and its time.
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kPdfTextSwitch = "--quarvel-pdf-text";

// The exit code: 0 once the answer is written, 101 when the request, the confinement or the
// answer failed.
int run_pdf_reader_child();

// The PDF reader's system call filter (common/system_call_filter.hpp), installed on the calling
// process for good once poppler is ready (prepare_pdf_library): it computes and writes its
// answer, nothing else.
Status confine_pdf_reader();

}  // namespace quarvel
