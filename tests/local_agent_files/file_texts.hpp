#pragma once
// The texts of the attachment store and the image checks, written out in full: a changed
// character in the product must fail a test. Tests compare answers with these, never with
// the product's own constants.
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
inline constexpr std::string_view kAttachmentTooLarge = "单个附件最多 8 MiB，请拆分文档或缩小图片后再添加";
inline constexpr std::string_view kFileOverLimit = "本机文件内容超过读取上限";
inline constexpr std::string_view kChatStorageUncheckable = "无法检查对话存储空间";
inline constexpr std::string_view kAttachmentSavingUnavailable = "文件保存暂不可用";
inline constexpr std::string_view kChatAttachmentsFull = "每个对话最多保存 64 个文件、共 96 MiB，请新建对话";
inline constexpr std::string_view kChatFileCreateFailed = "无法创建会话文件";
inline constexpr std::string_view kFileCreateFailed = "无法创建本机文件";
inline constexpr std::string_view kFileWriteFailed = "本机文件写入失败";
inline constexpr std::string_view kAttachmentSaveFailed = "本机文件保存失败";
inline constexpr std::string_view kChatFilesFolderUnavailable = "无法打开会话文件目录";

// Image checks.
inline constexpr std::string_view kImageFileTooLarge = "图片超过 8 MiB，请缩小后添加";
inline constexpr std::string_view kImageExtensionUnsupported = "请选择 JPEG、PNG 或 WebP 图片";
inline constexpr std::string_view kImageContentMismatch = "图片内容与文件类型不符";
inline constexpr std::string_view kWebpIncomplete = "WebP 图片数据不完整";
inline constexpr std::string_view kWebpAnimated = "请选择静态 WebP 图片，或将所需画面另存为 PNG";
inline constexpr std::string_view kImageSizeInvalid = "图片尺寸过大或无效，请缩小到 1600 万像素以内";
inline constexpr std::string_view kImageUndecodable = "图片无法解码或尺寸过大";
inline constexpr std::string_view kImageDecodeMemory = "图片解码所需内存过大，请缩小图片";
inline constexpr std::string_view kImageOrientationInvalid = "图片方向信息无效";
inline constexpr std::string_view kImageDataCorrupt = "图片数据损坏，无法读取";
inline constexpr std::string_view kImageDoesNotFit = "无法在大小限制内转换图片";

}  // namespace quarvel::test::texts
