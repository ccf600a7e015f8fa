/*
 * Builds topic files and the generated MEMORY.md index, and writes them into the memory folder.
 * save_memory_topic validates its input, reads any existing topic and checks for room for a new
 * one. It then writes the topic without flushing the folder, and rebuilds the index from a fresh
 * listing whose write does flush it. delete_memory_topic unlinks a readable topic and rebuilds the
 * index the same way, so the index always follows the folder, hand edits included.
 */
#include "local_agent/memory/memory_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kIndexHeader = "# 记忆索引\n\n此文件由Quarvel自动生成；请编辑各主题文件，不要改这里。\n";

std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

// The front matter that parse_topic reads back. For example, "math", "learning", "Fractions",
// "Halves first" gives "---\nname: math\ntype: learning\ndescription: Fractions\n---\n\nHalves
// first\n". Values are not quoted; the normalised description holds no line breaks.
std::string topic_file_text(std::string_view name, std::string_view type, std::string_view description,
                            std::string_view content) {
  std::string text;
  // The fixed text comes to 38 bytes, so 64 extra bytes let a single allocation hold the whole
  // file.
  text.reserve(64 + name.size() + type.size() + description.size() + content.size());
  text.append("---\nname: ").append(name);
  text.append("\ntype: ").append(type);
  text.append("\ndescription: ").append(description);
  text.append("\n---\n\n").append(content).append("\n");
  return text;
}

}  // namespace

std::string memory_index_text(const std::vector<MemoryTopic>& topics) {
  std::string text(kIndexHeader);
  // Kinds on the outside and topics on the inside keep the listing's order within each group.
  // Topics [a: project, b: user] give the 用户画像 group with b, then 项目与资料 with a.
  for (const MemoryKind& kind : kMemoryKinds) {
    bool first = true;
    for (const MemoryTopic& topic : topics) {
      if (topic.type != kind.kind) continue;
      // A kind's first topic opens its heading after a blank line. Each later entry only ends the
      // previous one, and the line after the loop ends the group's last entry.
      text.append(first ? "\n## " + std::string(kind.title) + "\n\n" : "\n");
      text.append("- [").append(topic.name).append("](").append(topic.name).append(".md) — ").append(topic.description);
      first = false;
    }
    if (!first) text.append("\n");
  }
  return text;
}

Status write_memory_file(const MemoryFolder& folder, std::string_view file_name, std::string_view text, FileOps& ops,
                         FolderSync folder_sync) {
  struct stat info {};
  const std::string name(file_name);
  // Only an existing directory or link is refused here; an absent name passes to the atomic write.
  if (::fstatat(folder.dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))) {
    return refuse(memory_text::kTopicInvalid);
  }
  if (!write_file_atomically_at(folder.dir.get(), name, text, ops, folder_sync, folder.path.string())) {
    return refuse(memory_text::kWriteFailed);
  }
  return {};
}

Status write_memory_index(const MemoryFolder& folder, FileOps& ops) {
  // A listing error returns before anything is written, so the old index stays.
  auto topics = list_memory_topics(folder);
  if (!topics) return fail(topics.error());
  return write_memory_file(folder, kMemoryIndexFile, memory_index_text(*topics), ops);
}

Result<Json> save_memory_topic(const MemoryFolder& folder, std::string_view name, std::string_view type,
                               std::string_view description, std::string_view content, FileOps& ops) {
  if (auto checked = check_memory_name(name); !checked) return fail(checked.error());
  if (!is_memory_kind(type)) return refuse(memory_text::kKindInvalid);
  const std::string summary = normalize_memory_description(description);
  const std::string_view body = trim_white_space(content);
  if (summary.empty() || body.empty()) return refuse(memory_text::kSummaryAndBodyNeeded);
  if (body.size() > kMaxMemoryContentBytes) return refuse(memory_text::kContentTooLarge);

  // An existing file that cannot be read, such as a link or an oversized file, stops the save, so
  // it is never overwritten.
  auto existing = read_memory_topic(folder, name);
  if (!existing) return fail(existing.error());
  const bool updated = existing->has_value();
  if (!updated) {
    // Only a new name needs room, so a topic can still be updated when 100 are listed.
    auto full = memory_topics_full(folder);
    if (!full) return fail(full.error());
    if (*full) return refuse(memory_text::kTooManyTopics);
  }
  // The index's write flushes the folder, which makes both new names durable at once.
  const std::string file = std::string(name) + ".md";
  if (auto written = write_memory_file(folder, file, topic_file_text(name, type, summary, body), ops,
                                       FolderSync::by_caller);
      !written) {
    return fail(written.error());
  }
  if (auto indexed = write_memory_index(folder, ops); !indexed) {
    (void)ops.sync(folder.dir.get(), folder.path.string());  // the topic's name at least
    return fail(indexed.error());
  }
  return Json{{"description", summary}, {"name", std::string(name)}, {"type", std::string(type)}, {"updated", updated}};
}

Result<Json> delete_memory_topic(const MemoryFolder& folder, std::string_view name, FileOps& ops) {
  // Reading first means only a readable regular topic file is ever unlinked.
  auto existing = read_memory_topic(folder, name);
  if (!existing) return fail(existing.error());
  if (!*existing) return refuse(memory_text::kTopicMissing);
  const std::string file = std::string(name) + ".md";
  if (::unlinkat(folder.dir.get(), file.c_str(), 0) != 0) return refuse(memory_text::kDeleteFailed);
  // The default write of the index flushes the folder, which also makes the removal durable; if it
  // fails, the topic is already gone.
  if (auto indexed = write_memory_index(folder, ops); !indexed) return fail(indexed.error());
  return Json{{"deleted", true}, {"name", std::string(name)}};
}

}  // namespace quarvel
