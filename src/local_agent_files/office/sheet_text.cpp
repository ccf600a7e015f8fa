/*
 * Turns the XML of a workbook's shared-text part and of one worksheet into text, both as handlers
 * that read_office_xml drives with start, text and end events and then finish.
 * SharedStringsHandler is run first and keeps one string per "si" item; SheetHandler borrows that
 * vector and resolves "s" cells against it by index. The sheet handler tracks the open row and
 * cell with flags and a running row and column, so cells without a reference still get a label.
 * Each cell's text is gathered while a "v" or inline "t" is open and written out when the cell
 * ends.
 */
#include "local_agent_files/office/sheet_text.hpp"

#include <charconv>

#include "common/text.hpp"
#include "local_agent_files/office/office_texts.hpp"

namespace quarvel {
namespace {

// Three letters reach "XFD", column 16384; a fourth uppercase letter is refused before the column
// could grow further.
inline constexpr std::size_t kMaxColumnLetters = 3;

std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// An optional "+" and one or more decimal digits, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Status SharedStringsHandler::start(std::string_view local_name, const XmlAttributes&) {
  if (local_name == "sst") {
    root_seen_ = true;
  } else if (local_name == "si") {
    // An "si" before the "sst" root is ignored at its start, but its end finds no open item and is
    // refused as malformed.
    if (!root_seen_) return {};
    // A second "si" opened inside an open one is refused with the same error as the count limit.
    if (item_ || texts_.size() >= kMaxSharedTexts) return refuse(sheet_text::kSharedTooMany);
    item_.emplace();
  } else if (local_name == "rPh") {
    if (item_) in_phonetic_ = true;
  } else if (local_name == "t") {
    // Text is kept only from a "t" inside an item and outside a phonetic guide, so the runs of one
    // item are joined into one string.
    capture_ = item_ && !in_phonetic_;
  }
  return {};
}

Status SharedStringsHandler::end(std::string_view local_name) {
  if (local_name == "t") {
    capture_ = false;
  } else if (local_name == "rPh") {
    in_phonetic_ = false;
  } else if (local_name == "si") {
    // Moving the item into texts_ keeps indices in document order: the n-th "si" is shared text n,
    // counting from 0.
    if (!item_) return refuse(sheet_text::kSharedMalformed);
    texts_.push_back(std::move(*item_));
    item_.reset();
  }
  return {};
}

Status SharedStringsHandler::text(std::string_view text) {
  if (!capture_ || !item_) return {};
  return append_office_text(*item_, text);
}

Status SharedStringsHandler::finish() {
  if (!root_seen_) return refuse(sheet_text::kNoSharedTable);
  return {};
}

Status SheetHandler::start(std::string_view local_name, const XmlAttributes& attributes) {
  if (local_name == "worksheet") {
    worksheet_seen_ = true;
  } else if (local_name == "sheetData") {
    if (worksheet_seen_) in_sheet_data_ = true;
  } else if (local_name == "row") {
    if (in_sheet_data_) return start_row(attributes);
  } else if (local_name == "c") {
    if (in_row_) return start_cell(attributes);
  } else if (local_name == "v") {
    if (cell_) capture_ = true;
  } else if (local_name == "is") {
    if (cell_) in_inline_string_ = true;
  } else if (local_name == "t") {
    if (in_inline_string_) capture_ = !in_phonetic_;
  } else if (local_name == "rPh") {
    if (in_inline_string_) in_phonetic_ = true;
  }
  return {};
}

Status SheetHandler::start_row(const XmlAttributes& attributes) {
  // A row without "r" follows the previous one: the first becomes 1, and after r="5" the next bare
  // row becomes 6.
  std::uint64_t number = row_ + 1;
  if (const auto given = attributes.find("r")) {
    const auto parsed = parse_unsigned(*given);
    if (!parsed) return refuse(sheet_text::kRowInvalid);
    number = *parsed;
  }
  // A "row" opened while another is open, row 0, or a row past kMaxSheetRow is refused.
  if (in_row_ || number < 1 || number > kMaxSheetRow) return refuse(sheet_text::kRowInvalid);
  row_ = number;
  in_row_ = true;
  // Resetting the column lets bare cells of the new row count again from column A.
  column_ = 0;
  row_has_output_ = false;
  return {};
}

Status SheetHandler::start_cell(const XmlAttributes& attributes) {
  if (cell_) return refuse(sheet_text::kNestedCell);
  SheetCell cell;
  if (const auto reference = attributes.find("r")) {
    // A cell's own reference moves the running column, so in row 3 a bare cell after "B3" becomes
    // column 3, labelled "C3".
    auto column = parse_cell_reference(*reference);
    if (!column) return std::unexpected(std::move(column.error()));
    column_ = *column;
    cell.label = std::string(*reference);
  } else {
    if (column_ >= kMaxSheetColumn) return refuse(sheet_text::kTooManyColumns);
    ++column_;
    // The label uses row_, the row's number, not any row written in an earlier cell's reference.
    cell.label = cell_label(column_, row_);
  }
  cell.type = std::string(attributes.find("t").value_or(""));
  cell_ = std::move(cell);
  return {};
}

Status SheetHandler::end(std::string_view local_name) {
  if (local_name == "c") {
    // A "c" end outside a row is ignored, matching start, which opens cells only inside a row.
    if (in_row_) return end_cell();
  } else if (local_name == "v" || local_name == "t") {
    capture_ = false;
  } else if (local_name == "is") {
    in_inline_string_ = false;
  } else if (local_name == "rPh") {
    in_phonetic_ = false;
  } else if (local_name == "row") {
    in_row_ = false;
  } else if (local_name == "sheetData") {
    in_sheet_data_ = false;
  }
  return {};
}

Status SheetHandler::end_cell() {
  if (!cell_) return refuse(sheet_text::kCellMalformed);
  // The cell is taken out and cleared before its value is worked out, so an error leaves no cell
  // open.
  const SheetCell cell = std::move(*cell_);
  cell_.reset();
  auto value = cell_value_text(cell, shared_texts_);
  if (!value) return std::unexpected(std::move(value.error()));
  // Empty values write nothing and leave row_has_output_ unchanged, so a row of empty cells yields
  // no line.
  if (value->empty()) return {};
  // A tab separates values of one row, a line feed goes before a row's first value except at the
  // very start: cells x in A1, y in B1 and z in A2 give "A1=x\tB1=y\nA2=z".
  const std::string_view separator = row_has_output_ ? "\t" : output_.empty() ? "" : "\n";
  for (const std::string_view piece : {separator, std::string_view(cell.label), std::string_view("="),
                                       std::string_view(*value)}) {
    // Each piece goes through the limit, so the sheet's text as a whole stays within
    // kMaxOfficeTextBytes.
    if (Status appended = append_office_text(output_, piece); !appended) return appended;
  }
  row_has_output_ = true;
  return {};
}

Status SheetHandler::text(std::string_view text) {
  if (!capture_ || !cell_) return {};
  return append_office_text(cell_->value, text);
}

Status SheetHandler::finish() {
  if (!worksheet_seen_) return refuse(sheet_text::kNoWorksheet);
  return {};
}

Result<std::uint64_t> parse_cell_reference(std::string_view text) {
  std::size_t letters = 0;
  std::uint64_t column = 0;
  while (letters < text.size() && is_upper(text[letters])) {
    if (letters == kMaxColumnLetters) return refuse(sheet_text::kReferenceInvalid);
    // Letters are read as bijective base 26: "XFD" gives 24, then 24*26+6 = 630, then 630*26+4 =
    // 16384.
    column = column * 26 + static_cast<std::uint64_t>(text[letters] - 'A' + 1);
    ++letters;
  }
  if (letters == 0) return refuse(sheet_text::kReferenceInvalid);

  const std::string_view rest = text.substr(letters);
  // A reference that ends after its letters, or whose row is a bare sign, lies outside the sheet
  // rather than being malformed.
  if (rest.empty() || rest == "+" || rest == "-") return refuse(sheet_text::kReferenceOutOfSheet);
  const auto row = parse_unsigned(rest);
  if (!row) return refuse(sheet_text::kReferenceInvalid);
  // Row 0, a row over 1048576 or a column over 16384 (such as "ZZZ1", 18278) is out of the sheet.
  if (*row == 0 || *row > kMaxSheetRow || column > kMaxSheetColumn) return refuse(sheet_text::kReferenceOutOfSheet);
  return column;
}

std::string cell_label(std::uint64_t column, std::uint64_t row) {
  std::string letters;
  while (column > 0) {
    // Subtracting 1 before each step makes the digits bijective: 28 gives 27%26 = 1, "B", then
    // 27/26 = 1 gives "A", so "AB".
    letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
    column = (column - 1) / 26;
  }
  return letters + std::to_string(row);
}

Result<std::string> cell_value_text(const SheetCell& cell, const std::vector<std::string>& shared_texts) {
  if (cell.type == "b") {
    const std::string_view trimmed = trim_white_space(cell.value);
    if (trimmed == "1") return std::string("TRUE");
    if (trimmed == "0") return std::string("FALSE");
    // A boolean value other than "1" or "0" is shown as written, untrimmed.
    return cell.value;
  }
  // An "s" cell with no value falls through and returns empty, which end_cell then drops.
  if (cell.type == "s" && !cell.value.empty()) {
    const auto index = parse_unsigned(trim_white_space(cell.value));
    // The index may carry surrounding white space and a leading "+", but must name an existing
    // shared text.
    if (!index || *index >= shared_texts.size()) return refuse(sheet_text::kSharedIndexInvalid);
    return shared_texts[static_cast<std::size_t>(*index)];
  }
  return cell.value;
}

}  // namespace quarvel
