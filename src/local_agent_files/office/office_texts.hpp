/*
 * Error messages that the readers return as the error text of a failed Result. The office_text
 * messages come from the package reader, the XML reader, the handlers and the page selection. The
 * sheet_text messages name particular spreadsheet faults and reach the caller of office_page_text
 * unchanged.
 */
#pragma once
// What the Office and spreadsheet readers answer when a file cannot be read.
#include <string_view>

namespace quarvel {

namespace office_text {
// Returned for every structural failure, including an encrypted part or an unsupported compression
// method, so callers cannot tell these apart.
inline constexpr std::string_view kCorrupt = "Office 文件损坏、已加密或格式不受支持";
// Returned when any size or count limit is passed: file, entries, part, listed pages or extracted
// text.
inline constexpr std::string_view kOverLimit = "Office 文档内容超过读取上限，请拆分后导入";
// Returned when the page is below 1 or above the page count.
inline constexpr std::string_view kPageOutOfRange = "请求的页码超出范围";
}  // namespace office_text

namespace sheet_text {
inline constexpr std::string_view kRowInvalid = "工作表行号无效";
inline constexpr std::string_view kNestedCell = "工作表存在嵌套单元格";
inline constexpr std::string_view kTooManyColumns = "工作表列数超限";
inline constexpr std::string_view kReferenceInvalid = "单元格坐标无效";
inline constexpr std::string_view kReferenceOutOfSheet = "单元格坐标超出工作表范围";
inline constexpr std::string_view kCellMalformed = "单元格格式错误";
inline constexpr std::string_view kSharedIndexInvalid = "单元格引用的共享文本无效";
inline constexpr std::string_view kNoWorksheet = "工作簿缺少工作表";
inline constexpr std::string_view kNoSharedTable = "工作簿缺少共享文本表";
inline constexpr std::string_view kSharedTooMany = "工作簿共享文本过多或格式错误";
inline constexpr std::string_view kSharedMalformed = "共享文本格式错误";
}  // namespace sheet_text

}  // namespace quarvel
