/*
 * Builds the XML parts of minimal Word, PowerPoint and Excel packages as strings and packs them
 * with zip_of, alongside little-endian helpers for patching a finished archive. Each package holds
 * a placeholder content-types part and its main part. Decks and workbooks also get a relationships
 * part whose rId<n> ids line up, by position, with the slide or sheet list that names them. Tests
 * build an archive here, then find offsets with end_record_at and rewrite fields with put_u16 and
 * put_u32.
 */
#include "local_agent_files/office_fixtures.hpp"

namespace quarvel::test {
namespace {

constexpr std::string_view kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Ids run rId1, rId2 and on in link order, the same numbering pptx_of and xlsx_of write into their
// lists, so the n-th slide or sheet resolves to the n-th link. Every link gets the same Type, the
// namespace plus "/x"; only Target and TargetMode vary. Both are escaped, so targets holding
// quotes or ampersands stay well-formed.
std::string relationships_xml(const std::vector<SlideLink>& links) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t i = 0; i < links.size(); ++i) {
    xml += "<Relationship Id=\"rId" + std::to_string(i + 1) + "\" Type=\"" + std::string(kRelationshipsNamespace) +
           "/x\" Target=\"" + xml_escaped(links[i].target) + "\"";
    if (links[i].target_mode) xml += " TargetMode=\"" + xml_escaped(*links[i].target_mode) + "\"";
    xml += "/>";
  }
  return xml + "</Relationships>";
}

}  // namespace

// Searches from the end, so it gives the last signature in the bytes, which may lie inside a
// comment rather than be the real record; npos when there is none.
std::size_t end_record_at(const std::string& zip) { return zip.rfind(std::string_view("PK\x05\x06", 4)); }

// Low byte first: 0x1234 writes 0x34 at `at` and 0x12 at at+1, so at+1 must lie inside `bytes`.
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Low half first, so 0x12345678 becomes the bytes 78 56 34 12.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  put_u16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
  put_u16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // The loop runs i from 3 down to 0, so the byte at at+3 ends up most significant: 78 56 34 12
  // reads back as 0x12345678. The unsigned char cast stops bytes of 0x80 and above from
  // sign-extending into the high bits.
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Apostrophes pass through unchanged; every attribute these builders write is double-quoted.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string document_xml(const std::vector<std::string>& paragraphs) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"" +
                    std::string(kWordNamespace) + "\"><w:body>";
  for (const auto& paragraph : paragraphs) {
    // An empty paragraph becomes <w:p/> with no run at all. Text runs carry xml:space="preserve",
    // so leading and trailing spaces survive.
    xml += paragraph.empty() ? "<w:p/>" : "<w:p><w:r><w:t xml:space=\"preserve\">" + xml_escaped(paragraph) +
                                              "</w:t></w:r></w:p>";
  }
  return xml + "<w:sectPr/></w:body></w:document>";
}

std::string docx_of(std::string_view document_xml) {
  return zip_of({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", std::string(document_xml)}});
}

std::string slide_xml(const std::vector<std::string>& lines) {
  std::string xml =
      "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree><p:sp>"
      "<p:txBody>";
  // Unlike document_xml there is no empty case: an empty line still makes a run with empty text.
  for (const auto& line : lines) xml += "<a:p><a:r><a:t>" + xml_escaped(line) + "</a:t></a:r></a:p>";
  return xml + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

std::string pptx_of(const std::vector<SlideLink>& links, const std::vector<ZipEntry>& parts) {
  std::string presentation =
      "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" xmlns:r=\"" +
      std::string(kRelationshipsNamespace) + "\"><p:sldIdLst>";
  for (std::size_t i = 0; i < links.size(); ++i) {
    // Slide ids count up from 256 while rIds count from 1, matching relationships_xml's numbering
    // for the same index.
    presentation += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + std::to_string(i + 1) + "\"/>";
  }
  presentation += "</p:sldIdLst></p:presentation>";
  std::vector<ZipEntry> entries{{"[Content_Types].xml", "<Types/>"},
                                {"ppt/presentation.xml", presentation},
                                {"ppt/_rels/presentation.xml.rels", relationships_xml(links)}};
  // The caller's parts follow the three fixed entries, and zip_of receives them in that order.
  entries.insert(entries.end(), parts.begin(), parts.end());
  return zip_of(entries);
}

std::string sheet_xml(const std::vector<std::string>& rows) {
  std::string xml =
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  // Rows go in verbatim and unescaped: each is already the XML of its cells.
  for (const auto& row : rows) xml += row;
  return xml + "</sheetData></worksheet>";
}

std::string xlsx_of(const std::vector<std::string>& sheet_xmls, const std::optional<std::string>& shared_strings) {
  std::string workbook = "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" +
                         std::string(kRelationshipsNamespace) + "\"><sheets>";
  std::vector<SlideLink> links;
  std::vector<ZipEntry> entries{{"[Content_Types].xml", "<Types/>"}};
  for (std::size_t i = 0; i < sheet_xmls.size(); ++i) {
    // For sheet n the link target is relative to xl/ ("worksheets/sheet<n>.xml"), while the zip
    // entry carries the full path "xl/worksheets/sheet<n>.xml".
    const std::string n = std::to_string(i + 1);
    workbook += "<sheet name=\"Sheet" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    links.push_back({"worksheets/sheet" + n + ".xml", std::nullopt});
    entries.push_back({"xl/worksheets/sheet" + n + ".xml", sheet_xmls[i]});
  }
  entries.push_back({"xl/workbook.xml", workbook + "</sheets></workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels", relationships_xml(links)});
  // No relationship names sharedStrings.xml; it is found by its path alone.
  if (shared_strings) entries.push_back({"xl/sharedStrings.xml", *shared_strings});
  return zip_of(entries);
}

}  // namespace quarvel::test
