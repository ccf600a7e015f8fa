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

// The PDF reader's confinement, installed on the calling process for good once poppler is ready
// (prepare_pdf_library), before any thread starts: it computes, reads poppler's data files
// (a path rule, common/process/file_read_limit.hpp) and writes its answer, nothing else. Where there
// are no path rules (a kernel without them, or a sandbox that refuses them) it opens nothing at
// all, and a page that needs those files ends it.
Status confine_pdf_reader();

}  // namespace quarvel
