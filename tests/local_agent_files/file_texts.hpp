/*
 * Gathers, grouped by where they arise, every text the attachment store, the image checks, the
 * attachment tools and the pick and export commands return to the user. Tests pass one of these to
 * error_of comparisons or compare a tool's error field with it, so the strings must match the
 * product's byte for byte, punctuation and spaces included. Nothing here is computed. Some texts
 * serve more than one failure, so a matching answer does not by itself say which check refused.
 */
#pragma once
// The texts of the attachment store, the image checks, the attachment tools and the pick and
// export commands, written out in full: a changed character in the product must fail a test.
// Tests compare answers with these, never with the product's own constants.
#include <string_view>

namespace quarvel::test::texts {

// Attachment store.
inline constexpr std::string_view kFileIdInvalid = "文件编号无效";
inline constexpr std::string_view kAttachmentNotInChat = "此对话中找不到该文件";
inline constexpr std::string_view kAttachmentRecordInvalid = "附件记录无效";
inline constexpr std::string_view kAttachmentKindInvalid = "附件类型无效";
inline constexpr std::string_view kUnsupportedFormat =
    "不支持此文件格式，请选择文本、PDF、Office 文档或 JPG、PNG、WebP 图片";
inline constexpr std::string_view kNoteFileInvalid = "本机笔记文件无效";
inline constexpr std::string_view kAttachmentSizeChanged = "附件大小已改变";
inline constexpr std::string_view kFileUnopenable = "文件不存在或无法打开";
inline constexpr std::string_view kNotARegularFile = "请选择普通文件";
// Names the same 8 MiB as kImageFileTooLarge, that is 8,388,608 bytes; the image tests go one byte
// past it with 8,388,609.
inline constexpr std::string_view kAttachmentTooLarge = "单个附件最多 8 MiB，请拆分文档或缩小图片后再添加";
inline constexpr std::string_view kFileOverLimit = "本机文件内容超过读取上限";
inline constexpr std::string_view kChatStorageUncheckable = "无法检查对话存储空间";
inline constexpr std::string_view kAttachmentSavingUnavailable = "文件保存暂不可用";
// Both of a chat's limits share this one text, so an answer that matches it does not show which
// limit was reached.
inline constexpr std::string_view kChatAttachmentsFull = "每个对话最多保存 64 个文件、共 96 MiB，请新建对话";
inline constexpr std::string_view kChatFileCreateFailed = "无法创建会话文件";
inline constexpr std::string_view kFileCreateFailed = "无法创建本机文件";
inline constexpr std::string_view kFileWriteFailed = "本机文件写入失败";
inline constexpr std::string_view kAttachmentSaveFailed = "本机文件保存失败";
// chat_files_dir gives this both for a symlink and for a plain file standing at the chat's "files"
// name, and ensure_chat_subdir gives it when the chat folder itself is missing.
inline constexpr std::string_view kChatFilesFolderUnavailable = "无法打开会话文件目录";

// Image checks.
inline constexpr std::string_view kImageFileTooLarge = "图片超过 8 MiB，请缩小后添加";
inline constexpr std::string_view kImageExtensionUnsupported = "请选择 JPEG、PNG 或 WebP 图片";
inline constexpr std::string_view kImageContentMismatch = "图片内容与文件类型不符";
inline constexpr std::string_view kWebpIncomplete = "WebP 图片数据不完整";
inline constexpr std::string_view kWebpAnimated = "请选择静态 WebP 图片，或将所需画面另存为 PNG";
// 4,000 x 4,000 (16,000,000 pixels) and 12,000 x 1,333 (15,996,000) pass, while 4,001 x 4,000
// (16,004,000) gets this text. A WebP only 12,001 pixels wide and one high gets it too, so more
// than the pixel count leads here.
inline constexpr std::string_view kImageSizeInvalid = "图片尺寸过大或无效，请缩小到 1600 万像素以内";
// A PNG or JPEG 12,001 wide, or one whose header claims 30,000 x 30,000, ends here, while a WebP
// of the same size gets kImageSizeInvalid.
inline constexpr std::string_view kImageUndecodable = "图片无法解码或尺寸过大";
inline constexpr std::string_view kImageDecodeMemory = "图片解码所需内存过大，请缩小图片";
inline constexpr std::string_view kImageOrientationInvalid = "图片方向信息无效";
inline constexpr std::string_view kImageDataCorrupt = "图片数据损坏，无法读取";
inline constexpr std::string_view kImageDoesNotFit = "无法在大小限制内转换图片";

// The attachment tools.
inline constexpr std::string_view kNoteNameMissing = "缺少文件名";
inline constexpr std::string_view kNoteNameInvalid = "请提供普通 Markdown 文件名";
inline constexpr std::string_view kNoteExtensionRefused = "仅可生成 .md 或 .markdown 文件";
inline constexpr std::string_view kNoteNameTooLong = "文件名过长";
inline constexpr std::string_view kNoteContentMissing = "缺少 Markdown 正文";
// The bounds are in the text itself: a note's body must hold at least 1 byte and at most 256 KiB.
inline constexpr std::string_view kNoteContentInvalid = "Markdown 正文须为 1 字节至 256 KiB 的文本";
inline constexpr std::string_view kFileIdMissing = "缺少文件编号";
inline constexpr std::string_view kPageOrOffsetInvalid = "页码或字符偏移无效";
inline constexpr std::string_view kPageCountsFromOne = "页码从 1 开始";
inline constexpr std::string_view kImageHasNoText = "图片没有可读取的文本页，请使用已发送的图片进行分析";
inline constexpr std::string_view kTextHasOnePage = "此文本只有第 1 页，请用 offset 继续读取";
inline constexpr std::string_view kAttachmentNotUtf8 = "附件不是 UTF-8 文本";
inline constexpr std::string_view kOffsetBeyondPage = "字符偏移超出本页范围";

// Picking files and exporting a copy.
inline constexpr std::string_view kTooManyPickedFiles = "每次最多添加 6 个文件";
inline constexpr std::string_view kPickedLocationInvalid = "文件位置无效";
inline constexpr std::string_view kPickedNameInvalid = "请使用不含特殊符号、长度不超过 160 字的文件名";
inline constexpr std::string_view kPickedFileEmpty = "所选文件为空";
inline constexpr std::string_view kPickedTextNotUtf8 = "请将文本资料保存为 UTF-8 编码后添加";
inline constexpr std::string_view kPickedTextBinary = "文本资料包含二进制内容";
inline constexpr std::string_view kPickedPdfHeaderMissing = "文件没有有效的 PDF 文件头";
inline constexpr std::string_view kPickedOfficeNotZip = "文件没有有效的 Office 文档结构";
inline constexpr std::string_view kSaveLocationUnreadable = "无法解析所选位置";
// Given for a target with no usable last name, such as "/", a path ending in "..", an empty last
// part or a relative path, before anything is created.
inline constexpr std::string_view kExportLocationInvalid = "保存位置无效";
// Given when the target's folder exists as a name but cannot hold a new file, such as a missing
// folder or a path running through a plain file.
inline constexpr std::string_view kExportCreateFailed = "无法在所选位置创建文件";
// A failed write and a failed sync share this text; only a failed rename has its own,
// kExportReplaceFailed.
inline constexpr std::string_view kExportWriteFailed = "文件写入失败";
inline constexpr std::string_view kExportReplaceFailed = "无法保存文件，请检查所选位置";
inline constexpr std::string_view kPickInterrupted = "文件导入中断";
inline constexpr std::string_view kExportInterrupted = "文件导出中断";

}  // namespace quarvel::test::texts
