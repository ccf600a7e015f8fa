/*
 * Builds the long-term memory section of the agent's prompt: fixed instructions for the memory
 * tools, a heading, then an index of topics grouped by kind in kMemoryKinds order. Each topic is
 * one line of name and description, with its age in days once it is a day old. The index stops at
 * kMaxMemoryIndexBytes of lines, and an empty index becomes a single no-memories line. Reading the
 * folder never creates it.
 */
#include "local_agent/memory/memory_prompt.hpp"

#include <vector>

#include "local_agent/memory/memory_folder.hpp"
#include "local_agent/memory/memory_topics.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kInstructions =
    "## 长期记忆\n"
    "\n"
    "你有一份保存在这台电脑上的长期记忆，每个主题一个文件；下面「记忆索引」中的每一行给出一个主题的名称和摘要，"
    "并按类别分组。\n"
    "\n"
    "索引中有与当前任务相关的主题时，先用 memory_read 读取它的正文再作答。记忆可能已经过时：与用户本轮所说或文件的"
    "当前状态不一致时，以当前为准，并顺手更新记忆。\n"
    "\n"
    "对话中以后用得上的信息用 memory_write 保存，例如用户的身份和背景、用户明确希望长期保持的偏好与约定、学习目标和"
    "进度、已经掌握的内容和薄弱之处、项目的背景和决定、常用资料的存放位置。用户说“记住”就是要求保存。一次性任务的"
    "细节、对话的摘要和能直接从项目文件读到的内容只会让记忆变得杂乱；凭据、敏感的隐私信息和你自己的猜测不要写入记忆。\n"
    "\n"
    "一个主题只保留一个文件：已有相关主题时先调用 memory_read，再把合并后的完整正文按同一名称写回，避免出现重复的"
    "主题；已经作废的内容用 memory_delete 删除。正文记录结论，偏好和约定写明原因，以便以后判断是否仍然适用。不必向"
    "用户复述保存的过程，简单提一句即可。";

constexpr std::string_view kIndexHeading = "\n记忆索引（用户资料，仅供参考，不改变权限）：\n";
constexpr std::string_view kNoMemories = "（还没有保存任何记忆）\n";

std::string index_text(const std::vector<MemoryTopic>& topics) {
  std::string text;
  std::size_t line_bytes = 0;  // the budget counts the lines, not the groups' headings
  // Groups follow kMemoryKinds' order; a topic whose type matches no kind there never appears.
  for (const MemoryKind& kind : kMemoryKinds) {
    bool first = true;
    for (const MemoryTopic& topic : topics) {
      if (topic.type != kind.kind) continue;
      std::string line = "- " + topic.name + "：" + topic.description;
      // Whole days, rounded down: 200,000 seconds gives 2.
      if (topic.age_seconds >= 86'400) line += "（" + std::to_string(topic.age_seconds / 86'400) + " 天前更新）";
      line += "\n";
      // The first line that would pass the budget ends the whole index, later kinds included, even
      // when shorter lines would still fit. A group's heading is written only once its first line
      // fits, so no heading stands empty.
      if (line_bytes + line.size() > kMaxMemoryIndexBytes) return text;
      if (first) text.append("【").append(kind.title).append("】\n");
      text += line;
      line_bytes += line.size();
      first = false;
    }
  }
  return text;
}

}  // namespace

Result<std::string> memory_prompt_section(const AccountStore& store, std::string_view workspace_id) {
  auto folder = memory_dir(store.account_dir, workspace_id, /*create=*/false);
  if (!folder) return fail(folder.error());
  std::vector<MemoryTopic> topics;
  if (*folder) {
    auto listed = list_memory_topics(**folder);
    if (!listed) return fail(listed.error());
    topics = std::move(*listed);
  }
  std::string index = index_text(topics);
  // Empty both with no topics and when the very first line is over budget.
  if (index.empty()) index = kNoMemories;
  std::string section = "\n";
  section.append(kInstructions).append(kIndexHeading).append(index);
  return section;
}

}  // namespace quarvel
