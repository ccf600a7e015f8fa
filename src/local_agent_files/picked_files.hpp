#pragma once
// The files a user picks to attach to a chat, checked before anything is imported: a name
// the chat can keep, an accepted extension, at most 8 MiB, not empty, and content that is
// what its extension says. Blocking file work (an image is decoded once for its check); any
// thread.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "local_agent_files/attachment_store.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxPickedFiles = 6;

inline constexpr std::string_view kTooManyPickedFiles = "每次最多添加 6 个文件";
inline constexpr std::string_view kPickedLocationInvalid = "文件位置无效";
inline constexpr std::string_view kPickedNameInvalid = "请使用不含特殊符号、长度不超过 160 字的文件名";
inline constexpr std::string_view kPickedFileEmpty = "所选文件为空";
inline constexpr std::string_view kPickedTextNotUtf8 = "请将文本资料保存为 UTF-8 编码后添加";
inline constexpr std::string_view kPickedTextBinary = "文本资料包含二进制内容";
inline constexpr std::string_view kPickedPdfHeaderMissing = "文件没有有效的 PDF 文件头";
inline constexpr std::string_view kPickedOfficeNotZip = "文件没有有效的 Office 文档结构";

// Each chosen entry (a path or a "file:" address of this computer), in order, read whole
// without following a link at its last component (a FIFO or device is refused, never
// waited on) and checked; the first failure ends the check with its text. The items keep
// the file's name unchanged and its bytes exactly as read (a leading byte-order mark
// included; an image is only checked, never converted).
Result<std::vector<NewAttachment>> validate_picked_files(std::span<const std::filesystem::path> chosen);

}  // namespace quarvel
