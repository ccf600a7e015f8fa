/*
 * Returns one page of a docx, pptx or xlsx held in memory. Word text is sliced into fixed
 * character counts. For slides and sheets, the main part's list is read, the chosen id is resolved
 * through the main part's relationships, and only that one page part is parsed. Each part is read
 * through a handler by read_part_with, and every error is returned unchanged.
 */
#include "local_agent_files/office/office_page_text.hpp"

#include <string>
#include <vector>

#include "common/text.hpp"
#include "local_agent_files/office/office_handlers.hpp"
#include "local_agent_files/office/office_package.hpp"
#include "local_agent_files/office/office_texts.hpp"
#include "local_agent_files/office/sheet_text.hpp"

namespace quarvel {
namespace {

// Wraps any message constant as the error result.
std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

// Where a presentation or workbook lists its pages and keeps them.
struct ListedFormat {
  std::string_view folder;
  std::string_view main_part;
  std::string_view listed_name;
  std::string_view page_folder;
  // Chooses sheet_page_text for a workbook page; slides are read as text parts with root "sld".
  bool sheets;  // else slides
};
// For a presentation this gives ppt/presentation.xml, its relationships at
// ppt/_rels/presentation.xml.rels, and pages that must sit directly in ppt/slides/.
inline constexpr ListedFormat kPresentation{"ppt", "presentation.xml", "sldId", "slides", false};
inline constexpr ListedFormat kWorkbook{"xl", "workbook.xml", "sheet", "worksheets", true};

// Reads one part through one handler.
Status read_part_with(const OfficePackage& package, std::string_view name, OfficeXmlHandler& handler) {
  auto bytes = read_zip_part(package, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The part is inflated and checked by read_zip_part before it is parsed.
  return read_office_xml(*bytes, handler);
}

Result<std::string> part_text(const OfficePackage& package, std::string_view name, std::string_view root) {
  OfficeTextHandler handler(root);
  if (Status read = read_part_with(package, name, handler); !read) return std::unexpected(std::move(read.error()));
  return std::move(handler.output());
}

Result<PageText> document_page(const OfficePackage& package, std::int64_t page) {
  auto text = part_text(package, "word/document.xml", "document");
  if (!text) return std::unexpected(std::move(text.error()));
  // Trimmed before counting, so leading or trailing white space cannot add a page.
  const std::string_view trimmed = trim_white_space(*text);
  const std::size_t characters = count_chars(trimmed);
  // Rounds up: 25,000 characters give 3 pages. An empty document still has 1 page, whose text is
  // empty.
  const std::size_t pages = characters == 0 ? 1 : (characters + kDocumentPageChars - 1) / kDocumentPageChars;
  // page is tested against 1 before the cast, so a negative page never becomes a large unsigned
  // number.
  if (page < 1 || static_cast<std::uint64_t>(page) > pages) return refuse(office_text::kPageOutOfRange);
  // prefix_chars counts characters, and its size in bytes is the offset to skip. For page 2, this
  // skips the first 12,000 characters however many bytes they take.
  const std::size_t skipped = prefix_chars(trimmed, (static_cast<std::size_t>(page) - 1) * kDocumentPageChars).size();
  return PageText{std::string(prefix_chars(trimmed.substr(skipped), kDocumentPageChars)), pages};
}

Result<std::string> sheet_page_text(const OfficePackage& package, const std::string& sheet_part) {
  std::vector<std::string> shared_texts;
  // Shared texts are optional. Without that part, the sheet is read with an empty table.
  if (package.has_part("xl/sharedStrings.xml")) {
    SharedStringsHandler shared;
    if (Status read = read_part_with(package, "xl/sharedStrings.xml", shared); !read) {
      return std::unexpected(std::move(read.error()));
    }
    shared_texts = std::move(shared.texts());
  }
  SheetHandler sheet(shared_texts);
  if (Status read = read_part_with(package, sheet_part, sheet); !read) return std::unexpected(std::move(read.error()));
  return std::move(sheet.output());
}

Result<PageText> listed_page(const OfficePackage& package, const ListedFormat& format, std::int64_t page) {
  const std::string folder(format.folder);
  OfficeListHandler list(format.listed_name);
  if (Status read = read_part_with(package, folder + "/" + std::string(format.main_part), list); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // One page per listed id, in list order, so page n uses the id at index n-1.
  const std::size_t pages = list.ids().size();
  if (page < 1 || static_cast<std::uint64_t>(page) > pages) return refuse(office_text::kPageOutOfRange);

  OfficeRelationshipHandler relationship(list.ids()[static_cast<std::size_t>(page) - 1], format.folder,
                                         format.page_folder);
  // For a workbook, this is xl/_rels/workbook.xml.rels.
  const std::string relationships = folder + "/_rels/" + std::string(format.main_part) + ".rels";
  if (Status read = read_part_with(package, relationships, relationship); !read) {
    return std::unexpected(std::move(read.error()));
  }
  auto text = format.sheets ? sheet_page_text(package, relationship.part_name())
                            : part_text(package, relationship.part_name(), "sld");
  if (!text) return std::unexpected(std::move(text.error()));
  // A slide or sheet is one whole page, trimmed but not sliced.
  return PageText{std::string(trim_white_space(*text)), pages};
}

}  // namespace

Result<PageText> office_page_text(std::string_view bytes, std::string_view extension, std::int64_t page) {
  auto package = OfficePackage::open(bytes);
  if (!package) return std::unexpected(std::move(package.error()));
  if (extension == "docx") return document_page(*package, page);
  if (extension == "pptx") return listed_page(*package, kPresentation, page);
  if (extension == "xlsx") return listed_page(*package, kWorkbook, page);
  // Any other extension is refused even after the package opened.
  return refuse(office_text::kCorrupt);
}

}  // namespace quarvel
