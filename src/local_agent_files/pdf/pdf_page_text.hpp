#pragma once
// One page of a PDF attachment's text, for read_attachment. Poppler reads the file in a child
// process (this executable in its PDF mode, pdf_reader_child.hpp) with an empty environment,
// its address space capped and a wall-clock limit after which it is killed: a file that
// crashes poppler, loops in it or exhausts its memory ends that child, never the application,
// and never blocks the chat for longer than the limit. The limits sit far above what any
// well-formed PDF of 16 MiB needs. Blocks the calling thread (blocking work) for the child's
// time; any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/process/mode_child.hpp"
#include "common/result.hpp"
#include "local_agent_files/office/page_text.hpp"

namespace quarvel {

// Which program plays the child (common/process/mode_child.hpp): empty, this executable with its PDF switch.
using PdfReaderProgram = FileReaderProgram;

// `page` counts from 1. The error is one of pdf_text's texts (numbers filled in): a file over
// 16 MiB is refused before any child starts; a child that dies, overruns or answers nonsense
// gives kUnreadable before it reported the document parsed and kExtractFailed after.
Result<PageText> pdf_page_text(std::string_view bytes, std::int64_t page, const PdfReaderProgram& program = {});

}  // namespace quarvel
