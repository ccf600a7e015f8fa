#pragma once
// One page of a Word, PowerPoint or Excel attachment's text, for read_attachment. A page is a
// slice of 12,000 characters of a document, one slide, or one worksheet. Only the parts the
// page needs are inflated: the main part and its relationships, the one page part and, for a
// sheet, the shared texts. Stateless: any thread; callers run it as blocking work.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "local_agent_files/office/page_text.hpp"

namespace quarvel {

inline constexpr std::size_t kDocumentPageChars = 12'000;

// `extension` is the attachment's lower-case extension: "docx", "pptx" or "xlsx". `page` counts
// from 1. Errors: office_text::kOverLimit, kCorrupt or kPageOutOfRange, or a sheet_text text.
Result<PageText> office_page_text(std::string_view bytes, std::string_view extension, std::int64_t page);

}  // namespace quarvel
