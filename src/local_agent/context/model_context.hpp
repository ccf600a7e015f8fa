#pragma once
// The messages the model is sent in one turn: the system message, the chat's summary if it
// has one, the newest earlier exchanges that fit the budget, and the current message with
// its attachments' metadata and at most two images. Built from the database once per turn;
// nothing is written and nothing kept.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_store/message_limits.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kChatWorkspaceMismatch = "当前对话与工作空间不匹配";
inline constexpr std::string_view kChatMessagesMissing = "本机对话记录缺失";
inline constexpr std::string_view kCurrentMessageMissing = "找不到本次用户消息";
inline constexpr std::string_view kCurrentAttachmentsInvalid = "本次消息的附件清单无效";
inline constexpr std::string_view kCurrentTextInvalid = "本次消息超过长度限制或内容无效";
inline constexpr std::string_view kCurrentMessageEmpty = "请输入消息或添加附件";
inline constexpr std::string_view kImageIdInvalid = "图片编号无效";
inline constexpr std::string_view kNotAnImage = "请选择图片附件";

inline constexpr std::size_t kEarlierExchanges = 31;
inline constexpr std::size_t kContextBudgetBytes = 196'608;

// The turn the context is for; turn_id is the send's request id, the id of the turn row.
struct ContextRequest {
  std::string workspace_id;
  std::string chat_id;
  std::string turn_id;
};

struct ModelContext {
  Json messages = Json::array();  // {"content", "role"} objects, the system message first
  // The file ids the model may name this turn: every attachment of the loaded user messages
  // up to the current one, and the notes written by completed write_markdown calls.
  std::set<std::string, std::less<>> visible_file_ids;
  // Material besides the user's own words is in play: attachments, local tools in a kept
  // turn, a summary, or a project context.
  bool has_local_material = false;
};

// The whole context of the turn. The system message is the base prompt, the web access note
// and `extra_system_text`, joined as they are. Errors: load_chat's, then assemble_messages'.
Result<ModelContext> build_model_context(AccountStore& store, const ContextRequest& request,
                                         std::string_view extra_system_text, bool project_context_present);

// The messages of a loaded chat (load_chat's history for the model) without the summary; the
// system message holds the base prompt alone. The first failing check of the current message
// decides the error; an earlier message is read only when the walk reaches it.
Result<ModelContext> assemble_messages(AccountStore& store, const ContextRequest& request, const Json& chat);

}  // namespace quarvel
