#pragma once
// What the PDF reader answers when a page has no text to give. The texts with "{}" take a
// decimal number in its place.
#include <string_view>

namespace quarvel::pdf_text {

inline constexpr std::string_view kTooLarge = "PDF 超过 16 MiB，请拆分后导入";
inline constexpr std::string_view kUnreadable = "无法读取 PDF，请检查文件或导入已解锁的副本";
inline constexpr std::string_view kEncrypted = "请解锁 PDF 后重新导入";
inline constexpr std::string_view kTooManyPages = "PDF 超过 {} 页，请拆分后导入";
inline constexpr std::string_view kNoPages = "PDF 没有可读取的页面";
inline constexpr std::string_view kPageOutOfRange = "页码超出范围，这份 PDF 共有 {} 页";
inline constexpr std::string_view kExtractFailed = "无法提取这页的文字，页面内容可能过大或字体编码不受支持";
inline constexpr std::string_view kNoText = "第 {} 页没有可提取的文字，扫描件可先进行 OCR 再导入";
// After a cut page text, on a line of its own.
inline constexpr std::string_view kCutNote = "[单页文字过长，此处截断]";

}  // namespace quarvel::pdf_text
