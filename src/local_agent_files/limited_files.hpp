#pragma once
// Reading a whole file under a byte limit, and writing a file that must not exist yet: the
// two file operations of the attachment store, also used on the files the user picks.
// Blocking file work; any thread. Each call opens and closes its own descriptors.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::uint64_t kMaxAttachmentBytes = 8'388'608;

inline constexpr std::string_view kFileUnopenable = "文件不存在或无法打开";
inline constexpr std::string_view kFileAttributesUnreadable = "文件属性无法读取";
inline constexpr std::string_view kNotARegularFile = "请选择普通文件";
inline constexpr std::string_view kAttachmentTooLarge = "单个附件最多 8 MiB，请拆分文档或缩小图片后再添加";
inline constexpr std::string_view kFileOverLimit = "本机文件内容超过读取上限";
inline constexpr std::string_view kFileReadFailed = "读取文件失败";
inline constexpr std::string_view kFileGrewOverLimit = "文件内容超过读取上限";
inline constexpr std::string_view kFileCreateFailed = "无法创建本机文件";
inline constexpr std::string_view kFileWriteFailed = "本机文件写入失败";

// The whole content of the file at `path`, at most `limit` bytes. The last component is
// opened without following a link and without blocking (O_NOFOLLOW | O_NONBLOCK), and the
// opened file itself is judged: a link, folder, FIFO, socket or device gives
// kNotARegularFile. A file longer than the limit gives kAttachmentTooLarge when the limit
// is exactly 8 MiB, else kFileOverLimit; one that grows past the limit while it is read
// gives kFileGrewOverLimit. At most limit + 1 bytes are ever read.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit);
// The same for the entry `name` of the held directory `dir`.
Result<std::string> read_file_limited_at(int dir, const std::string& name, std::uint64_t limit);

// Creates the file (mode 0600; kFileCreateFailed when anything exists at the path, a link
// included), writes all bytes and flushes them to disk (kFileWriteFailed). The descriptor
// is closed in every case.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);
// The same for the entry `name` of the held directory `dir`.
Status write_new_file_at(int dir, const std::string& name, std::string_view bytes);

}  // namespace quarvel
