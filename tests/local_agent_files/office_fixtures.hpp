#pragma once
// Office packages made by the tests: the parts written out here, packed by zip_of, and byte
// edits of a finished archive for the hostile cases.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/zip_writer.hpp"

namespace quarvel::test {

// Little-endian fields of a finished archive.
std::size_t end_record_at(const std::string& zip);
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value);
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value);
std::uint32_t get_u32(const std::string& bytes, std::size_t at);

// XML text escaped for element content and attribute values.
std::string xml_escaped(std::string_view text);

// word/document.xml of one run per paragraph (an empty text: an empty paragraph).
std::string document_xml(const std::vector<std::string>& paragraphs);
std::string docx_of(std::string_view document_xml);

// A slide whose text is one paragraph per line.
std::string slide_xml(const std::vector<std::string>& lines);

struct SlideLink {
  std::string target;                      // as the relationship writes it
  std::optional<std::string> target_mode;  // the TargetMode attribute, when present
};
// The presentation lists one slide per link, in this order, each link with id rId<n>; `parts`
// are the package's other entries (the slides themselves).
std::string pptx_of(const std::vector<SlideLink>& links, const std::vector<ZipEntry>& parts);

// A workbook whose sheets are xl/worksheets/sheet<n>.xml, with xl/sharedStrings.xml when given.
std::string xlsx_of(const std::vector<std::string>& sheet_xmls, const std::optional<std::string>& shared_strings);
// A worksheet holding these rows (each the XML of its cells) inside sheetData.
std::string sheet_xml(const std::vector<std::string>& rows);

}  // namespace quarvel::test
