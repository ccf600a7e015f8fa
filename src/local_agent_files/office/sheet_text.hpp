#pragma once
// The text of one worksheet: a line per row that has values, each value written as its cell
// reference, "=" and the value, the values of a row separated by tabs. Both handlers run
// through read_office_xml; office_page_text locates the parts and trims the result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "local_agent_files/office/office_xml.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxSharedTexts = 100'000;
inline constexpr std::uint64_t kMaxSheetRow = 1'048'576;
inline constexpr std::uint64_t kMaxSheetColumn = 16'384;  // XFD

// The texts of xl/sharedStrings.xml, one per "si" item, phonetic guides ("rPh") left out
// and rich-text runs joined.
class SharedStringsHandler : public OfficeXmlHandler {
 public:
  Status start(std::string_view local_name, const XmlAttributes& attributes) override;
  Status end(std::string_view local_name) override;
  Status text(std::string_view text) override;
  Status finish() override;

  std::vector<std::string>& texts() { return texts_; }

 private:
  bool root_seen_ = false;
  std::optional<std::string> item_;
  bool in_phonetic_ = false;
  bool capture_ = false;
  std::vector<std::string> texts_;
};

struct SheetCell {
  std::string label;  // the reference as written, or made from the running column and row
  std::string type;   // the "t" attribute, empty when absent
  std::string value;  // the "v" text, or the "t" texts of an inline string
};

class SheetHandler : public OfficeXmlHandler {
 public:
  // The shared texts must outlive the handler.
  explicit SheetHandler(const std::vector<std::string>& shared_texts) : shared_texts_(shared_texts) {}
  Status start(std::string_view local_name, const XmlAttributes& attributes) override;
  Status end(std::string_view local_name) override;
  Status text(std::string_view text) override;
  Status finish() override;

  std::string& output() { return output_; }

 private:
  Status start_row(const XmlAttributes& attributes);
  Status start_cell(const XmlAttributes& attributes);
  Status end_cell();

  const std::vector<std::string>& shared_texts_;
  bool worksheet_seen_ = false;
  bool in_sheet_data_ = false;
  std::uint64_t row_ = 0;
  bool in_row_ = false;
  std::uint64_t column_ = 0;
  bool row_has_output_ = false;
  std::optional<SheetCell> cell_;
  bool in_inline_string_ = false;
  bool in_phonetic_ = false;
  bool capture_ = false;
  std::string output_;
};

// The column of a reference such as "B7" or "XFD1048576"; the row is only checked.
Result<std::uint64_t> parse_cell_reference(std::string_view text);
// "A1" for (1, 1); columns in bijective base 26 (Z = 26, AA = 27).
std::string cell_label(std::uint64_t column, std::uint64_t row);
// What the cell shows: TRUE/FALSE for booleans, the shared text for an "s" cell, else its value.
Result<std::string> cell_value_text(const SheetCell& cell, const std::vector<std::string>& shared_texts);

}  // namespace quarvel
