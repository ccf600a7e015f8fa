#pragma once
// Saving and deleting memory topics, and the generated index "MEMORY.md" beside them.
// Every file is replaced whole (write_file_atomically_at: a temporary file whose name never
// ends in ".md", flushed, renamed over the target, the folder flushed), so a reader or a
// crash sees the old bytes or the new ones and never lists a leftover. There is no lock:
// of two saves of one topic the later rename wins, and the index is rebuilt from the folder
// as it stands.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/file_ops.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/memory/memory_folder.hpp"
#include "local_agent/memory/memory_topics.hpp"

namespace quarvel {

namespace memory_text {
inline constexpr std::string_view kKindInvalid = "记忆类别必须是 user、preference、learning、project 或 reference";
inline constexpr std::string_view kSummaryAndBodyNeeded = "记忆需要摘要和正文";
inline constexpr std::string_view kContentTooLarge = "单个记忆主题最多 16 KB，请只保留结论或拆成多个主题";
inline constexpr std::string_view kTooManyTopics = "记忆主题已达 100 个，请先合并或删除不再需要的主题";
inline constexpr std::string_view kWriteFailed = "无法写入本机记忆";
inline constexpr std::string_view kTopicMissing = "没有这个记忆主题";
inline constexpr std::string_view kDeleteFailed = "无法删除记忆文件";
}  // namespace memory_text

inline constexpr std::size_t kMaxMemoryContentBytes = 16'384;

// The index's text for these topics (in listing order): a fixed header, then one group
// per kind that has topics, in the kinds' order.
std::string memory_index_text(const std::vector<MemoryTopic>& topics);

// Replaces one file of the folder. A directory or a link standing at the name gives
// kTopicInvalid; any failure of the write gives kWriteFailed. A failure before the rename
// leaves the old file and no temporary one; only the folder's flush after the rename can
// fail with the new bytes in place. With FolderSync::by_caller the folder is not flushed:
// a save flushes it once, after the index.
Status write_memory_file(const MemoryFolder& folder, std::string_view file_name, std::string_view text,
                         FileOps& ops = system_file_ops(), FolderSync folder_sync = FolderSync::after_rename);

// Lists the folder and rewrites "MEMORY.md" from the listing.
Status write_memory_index(const MemoryFolder& folder, FileOps& ops = system_file_ops());

// Creates or replaces one topic, then the index. Checks in order: the name; the kind
// (exactly one of the five); the description normalised and the content trimmed, neither
// empty; the content at most 16,384 bytes; the existing topic readable (its error is
// returned and nothing is written); for a new topic, fewer than 100 listed. Answers
// {"description", "name", "type", "updated"}; an index that cannot be written fails the
// save, the topic staying written.
Result<Json> save_memory_topic(const MemoryFolder& folder, std::string_view name, std::string_view type,
                               std::string_view description, std::string_view content,
                               FileOps& ops = system_file_ops());

// Deletes one topic that can be read (a file that cannot is never deleted: its read error
// is returned), then rewrites the index. Answers {"deleted": true, "name"}.
Result<Json> delete_memory_topic(const MemoryFolder& folder, std::string_view name, FileOps& ops = system_file_ops());

}  // namespace quarvel
