#pragma once
// The texts of produced files and the file commands, written out in full: a changed
// character in the product must fail a test.
#include <string_view>

namespace quarvel::test::texts {

// Locations and produced files.
inline constexpr std::string_view kFileLocationInvalid = "文件位置无效";
inline constexpr std::string_view kChatFolderRemoved = "此对话的文件夹已移除";
inline constexpr std::string_view kImagePathMissing = "请提供相对路径或文件名";
inline constexpr std::string_view kImageNameTooLong = "文件名过长，请换一个文件名。";
inline constexpr std::string_view kImageNamesTaken = "同名文件过多，请换一个文件名。";
inline constexpr std::string_view kPresentPathMissing = "请提供相对文件名";

// Safe folder access, as they pass through.
inline constexpr std::string_view kFsNotFound = "文件或目录不存在。";
inline constexpr std::string_view kNotPlainFile = "仅支持普通文本文件，不能通过链接访问。";
inline constexpr std::string_view kFileChanged = "原文件已变化，请重新读取后再修改。";
inline constexpr std::string_view kRelativePathInvalid = "请使用工作文件夹内的相对路径，子目录用 / 分隔。";
inline constexpr std::string_view kReadLimitExceeded = "文件超过本次读取上限。";
inline constexpr std::string_view kFolderPathHasLink = "目录包含链接或无效路径。";

// File references and the file commands.
inline constexpr std::string_view kOnlyProducedFiles = "此操作仅适用于生成的文件";
inline constexpr std::string_view kProducedFileNotFound = "在当前对话中找不到这个文件";
inline constexpr std::string_view kProducedFileUnnamed = "文件记录缺少名称";
inline constexpr std::string_view kImportedReadOnly = "导入的附件是只读副本";
inline constexpr std::string_view kNoteOverLimit = "笔记超出本机会话保存上限";
inline constexpr std::string_view kSavedTextRule = "仅能保存 2 MiB 以内的 UTF-8 文本。";
inline constexpr std::string_view kSavedTextChanged = "文件已被修改。请先复制需要保留的改动，再重新读取原文件。";
inline constexpr std::string_view kSavedTextReadOnly = "原文件为只读。";
inline constexpr std::string_view kNotAnOfficeFile = "请从 Office 文件打开编辑器";
inline constexpr std::string_view kNoOfficeApplication =
    "无法启动关联应用，请安装 PowerPoint、WPS 或其他 Office 编辑器并设为默认。";
inline constexpr std::string_view kDraftRule = "草稿须为 2 MiB 以内的文本";
inline constexpr std::string_view kSaveLocationInvalid = "保存位置无效";
inline constexpr std::string_view kPersistFailedPrefix = "failed to persist temporary file: ";

}  // namespace quarvel::test::texts
