#pragma once
// The topics of a memory folder: one Markdown file per topic ("<name>.md") with a small
// front matter (name, type, description), and how they are read and listed. The folder is
// the only store: every call reads it afresh, so files the user edits by hand count at once.
// Topic files are read without following links and judged by their own handle: a link, a
// directory, a FIFO or anything else that is not a regular file is never read.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/memory/memory_folder.hpp"

namespace quarvel {

namespace memory_text {
inline constexpr std::string_view kNameInvalid = "记忆名称只能用小写字母、数字和连字符，最长 48 个字符";
inline constexpr std::string_view kTopicUnreadable = "无法读取记忆文件";
inline constexpr std::string_view kTopicInvalid = "记忆文件无效";
inline constexpr std::string_view kTopicTooLarge = "记忆文件过大";
inline constexpr std::string_view kTopicNotUtf8 = "记忆文件不是 UTF-8 文本";
}  // namespace memory_text

inline constexpr std::size_t kMaxMemoryNameBytes = 48;
inline constexpr std::size_t kMaxMemoryFileBytes = 65'536;
inline constexpr std::size_t kMaxMemoryDescriptionChars = 150;
inline constexpr std::size_t kMaxListedTopics = 100;
inline constexpr std::string_view kMemoryIndexFile = "MEMORY.md";

struct MemoryKind {
  std::string_view kind;
  std::string_view title;
};

// In the order of every index's groups.
inline constexpr std::array<MemoryKind, 5> kMemoryKinds = {{
    {"user", "用户画像"},
    {"preference", "偏好与约定"},
    {"learning", "学习进展"},
    {"project", "项目与资料"},
    {"reference", "参考信息"},
}};

bool is_memory_kind(std::string_view kind);
// The kind's title; "参考信息" for a kind not in the table.
std::string_view memory_kind_title(std::string_view kind);

// 1 to 48 bytes of "a"-"z", "0"-"9" and "-", neither starting nor ending with "-".
Status check_memory_name(std::string_view name);

// Runs of Unicode white space become one blank, the ends lose theirs, and the first 150
// characters are kept (without a blank at the cut).
std::string normalize_memory_description(std::string_view text);

struct MemoryTopic {
  std::string name;  // as asked for; the file's own "name:" line is not read
  std::string type;  // one of the five kinds
  std::string description;
  std::string content;  // the body, trimmed; empty in a listing
  std::uint64_t age_seconds = 0;  // since the file's last write; 0 for a time in the future
};

// {"ageDays", "content" (only when asked for), "description", "name", "type", "typeTitle"}.
Json memory_topic_json(const MemoryTopic& topic, bool with_content);

// One topic: nothing when no file of that name exists. Refuses a bad name before any path
// is built; then kTopicInvalid for anything but a regular file (a link is not followed),
// kTopicTooLarge above 65,536 bytes, kTopicNotUtf8 when it cannot be read or is not UTF-8,
// kTopicUnreadable when even its metadata cannot be read. The reader takes more than the
// writer produces: byte-order marks, "\r\n", quoted values, other keys, no front matter
// (kind "reference", the description taken from the body's first line).
Result<std::optional<MemoryTopic>> read_memory_topic(const MemoryFolder& folder, std::string_view name);

// The newest 100 topics, most recently written first (ties by name), without their content
// (every file is still read whole and checked; no caller of a listing shows the bodies).
// Entries that are not topic files, or whose topic cannot be read, are left out silently. The folder is listed in
// large batches and names are judged before anything is opened. With more than 100
// candidates they are ordered by their metadata first and read in that order until 100 are
// kept, so a folder of many topics costs one metadata call per candidate, not one read. Fails with kFolderUnreadable
// when the listing cannot be opened, or with the system's description when reading it fails.
Result<std::vector<MemoryTopic>> list_memory_topics(const MemoryFolder& folder);

// Whether a listing would hold kMaxListedTopics topics, with its errors. Fewer candidate
// names than that answer without reading any file.
Result<bool> memory_topics_full(const MemoryFolder& folder);

}  // namespace quarvel
