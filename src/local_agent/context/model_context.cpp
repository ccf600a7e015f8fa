/*
 * Builds the message list for one turn's model request from a chat that load_chat returned.
 * assemble_messages finds the current user message by turn id, checks it and turns its images into
 * image_url parts. It then walks earlier user/assistant pairs newest first until 31 are kept or
 * the byte budget is passed, and emits them oldest first between the system message and the
 * current one. build_model_context loads the chat, inserts the stored summary and rewrites the
 * system message. Visible file ids and the local-material flag are gathered along the way.
 */
#include "local_agent/context/model_context.hpp"

#include <vector>

#include "common/json_members.hpp"
#include "common/text.hpp"
#include "local_agent/context/history_texts.hpp"
#include "local_agent/context/system_prompt.hpp"
#include "local_agent/gateway/summary_messages.hpp"
#include "local_agent/tools/tool_table.hpp"
#include "local_agent_files/attachment_names.hpp"
#include "local_agent_files/attachment_store.hpp"
#include "local_agent_files/images/normalize_image.hpp"
#include "local_agent_store/chat_loading.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// False when the key is absent or its value is not a string, so a missing role or id never
// matches.
bool is_text_equal(const Json& object, std::string_view key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// Null both for a non-object and for a member that is not an array, so callers treat wrong shapes
// as absent.
const Json* array_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_array() ? &*found : nullptr;
}

bool has_attachments(const Json& message) {
  const Json* attachments = array_member(message, "attachments");
  return attachments != nullptr && !attachments->empty();
}

// The current message's content: its text, or the text part and one part per image.
Result<Json> current_content(AccountStore& store, const ContextRequest& request, const Json& message,
                             std::string text) {
  // Only object attachments whose kind is "image" become parts; other attachments are not sent as
  // parts.
  std::vector<const Json*> image_attachments;
  if (const Json* attachments = array_member(message, "attachments")) {
    for (const Json& attachment : *attachments) {
      if (attachment.is_object() && is_text_equal(attachment, "kind", "image")) image_attachments.push_back(&attachment);
    }
  }
  // The image count is checked before any file is read.
  if (image_attachments.size() > kMaxMessageImages) return fail(kTooManyImages);
  // Without images the content is a plain string, not an array of parts.
  if (image_attachments.empty()) return Json(std::move(text));
  Json parts = Json::array({Json{{"text", std::move(text)}, {"type", "text"}}});
  for (const Json* attachment : image_attachments) {
    const auto id = valid_item_id(*attachment);
    if (!id) return fail(kImageIdInvalid);
    // Any failure in finding the folder, loading the file or normalising the image ends the whole
    // context with that error.
    auto folder = chat_files_dir(store, request.workspace_id, request.chat_id);
    if (!folder) return std::unexpected(folder.error());
    auto loaded = load_attachment(*folder, *id);
    if (!loaded) return std::unexpected(loaded.error());
    if (loaded->record.kind != kKindImage) return fail(kNotAnImage);
    auto url = normalize_image(loaded->content, file_extension_lower(loaded->record.name));
    if (!url) return std::unexpected(url.error());
    parts.push_back(Json{{"image_url", Json{{"url", std::move(*url)}}}, {"type", "image_url"}});
  }
  return parts;
}

// User messages add every attachment with a valid id. Assistant messages add the result id of each
// completed call of a tool marked writes_readable_file. Other roles and non-objects add nothing.
void add_visible_ids(const Json& message, std::set<std::string, std::less<>>& ids) {
  if (!message.is_object()) return;
  if (is_text_equal(message, "role", "user")) {
    if (const Json* attachments = array_member(message, "attachments")) {
      for (const Json& attachment : *attachments) {
        if (auto id = valid_item_id(attachment)) ids.insert(std::move(*id));
      }
    }
  } else if (is_text_equal(message, "role", "assistant")) {
    if (const Json* tools = array_member(message, "tools")) {
      for (const Json& event : *tools) {
        if (!event.is_object() || !is_text_equal(event, "status", "completed") || !event.contains("result")) continue;
        const std::string* name = text_member(event, "name");
        const ToolEntry* tool = name != nullptr ? find_tool(*name) : nullptr;
        if (tool == nullptr || !tool->writes_readable_file) continue;
        if (auto id = valid_item_id(event["result"])) ids.insert(std::move(*id));
      }
    }
  }
}

// True as soon as any tool event names a tool the table marks local, whatever that event's status.
bool used_local_tool(const Json& message) {
  const Json* tools = array_member(message, "tools");
  if (tools == nullptr) return false;
  for (const Json& event : *tools) {
    if (!event.is_object()) continue;
    const auto name = event.find("name");
    if (name != event.end() && name->is_string() && is_local_tool(name->get_ref<const std::string&>())) return true;
  }
  return false;
}

struct KeptExchange {
  std::string words;
  std::string reply;
};

}  // namespace

Result<ModelContext> assemble_messages(AccountStore& store, const ContextRequest& request, const Json& chat) {
  if (!chat.is_object() || !is_text_equal(chat, "id", request.chat_id) ||
      !is_text_equal(chat, "workspaceId", request.workspace_id)) {
    return fail(kChatWorkspaceMismatch);
  }
  const Json* messages = array_member(chat, "messages");
  if (messages == nullptr) return fail(kChatMessagesMissing);

  // current starts at size as the not-found marker. The search runs from the end, so the last user
  // message carrying the turn id wins.
  std::size_t current = messages->size();
  for (std::size_t i = messages->size(); i-- > 0;) {
    const Json& message = (*messages)[i];
    if (message.is_object() && is_text_equal(message, "turnId", request.turn_id) &&
        is_text_equal(message, "role", "user")) {
      current = i;
      break;
    }
  }
  if (current == messages->size()) return fail(kCurrentMessageMissing);
  const Json& message = (*messages)[current];

  if (const Json* attachments = array_member(message, "attachments")) {
    // One attachment without a valid id, or more than kMaxMessageAttachments of them, rejects the
    // whole message.
    if (attachments->size() > kMaxMessageAttachments) return fail(kCurrentAttachmentsInvalid);
    for (const Json& attachment : *attachments) {
      if (!valid_item_id(attachment)) return fail(kCurrentAttachmentsInvalid);
    }
  }
  const auto content = message.find("content");
  // The length limit applies to the trimmed words; attachment metadata appended afterwards is not
  // counted against it.
  if (content == message.end() || !content->is_string() ||
      trim_white_space(content->get_ref<const std::string&>()).size() > kMaxMessageBytes) {
    return fail(kCurrentTextInvalid);
  }
  auto text = user_history_text(message, kMaxMessageBytes);
  if (!text) return std::unexpected(text.error());
  // Empty only when there are no words and no metadata entries; a message with only attachments
  // gets kAttachmentsOnlyWords and passes.
  if (text->empty()) return fail(kCurrentMessageEmpty);
  const std::size_t current_text_bytes = text->size();
  auto current_parts = current_content(store, request, message, std::move(*text));
  if (!current_parts) return std::unexpected(current_parts.error());

  ModelContext context;
  // The budget starts from the current text and the base prompt only. Image parts, the summary and
  // the later system additions are not counted.
  std::size_t total = current_text_bytes + base_system_prompt().size();
  // Ids come from every message up to the current one, including exchanges later skipped or cut by
  // the budget.
  for (std::size_t i = 0; i <= current; ++i) add_visible_ids((*messages)[i], context.visible_file_ids);
  context.has_local_material = has_attachments(message);

  // Earlier exchanges, newest first, two elements at a time from just before the current one.
  std::vector<KeptExchange> kept;
  // end steps back two at a time, so pairs sit at fixed offsets. With current 7 the pairs are
  // (5,6), (3,4) and (1,2), and element 0 is never read. A misaligned pair is skipped, not
  // realigned.
  for (std::size_t end = current; end >= 2; end -= 2) {
    const Json& user = (*messages)[end - 2];
    const Json& assistant = (*messages)[end - 1];
    if (!user.is_object() || !assistant.is_object() || !is_text_equal(user, "role", "user") ||
        !is_text_equal(assistant, "role", "assistant") || !user.contains("turnId") || !assistant.contains("turnId") ||
        user["turnId"] != assistant["turnId"]) {
      continue;
    }
    // The count is checked only after a pair passes the shape checks, so at most 31 exchanges are
    // kept.
    if (kept.size() == kEarlierExchanges) break;
    auto reply = assistant_history_content(assistant);
    // A reply that assistant_history_content drops skips the whole exchange, user words included.
    if (!reply) continue;
    auto words = user_history_text(user, kEarlierTextBytes);
    if (!words) return std::unexpected(words.error());
    if (words->empty() && reply->empty()) continue;
    total += words->size() + reply->size();
    // The exchange that crosses the budget is not kept and ends the walk, even if an older,
    // smaller exchange would still fit.
    if (total > kContextBudgetBytes) break;
    // Only kept exchanges can set the flag.
    context.has_local_material = context.has_local_material || has_attachments(user) || used_local_tool(assistant);
    kept.push_back({std::move(*words), std::move(*reply)});
  }

  auto& list = context.messages.get_ref<Json::array_t&>();
  list.reserve(kept.size() * 2 + 2);
  list.push_back(Json{{"content", std::string(base_system_prompt())}, {"role", "system"}});
  // kept is newest first, so walking it in reverse restores chat order.
  for (auto exchange = kept.rbegin(); exchange != kept.rend(); ++exchange) {
    list.push_back(Json{{"content", std::move(exchange->words)}, {"role", "user"}});
    list.push_back(Json{{"content", std::move(exchange->reply)}, {"role", "assistant"}});
  }
  list.push_back(Json{{"content", std::move(*current_parts)}, {"role", "user"}});
  return context;
}

Result<ModelContext> build_model_context(AccountStore& store, const ContextRequest& request,
                                         std::string_view extra_system_text, bool project_context_present) {
  auto chat = load_chat(*store.connection, request.workspace_id, request.chat_id, ModelHistory{});
  if (!chat) return std::unexpected(chat.error());
  auto context = assemble_messages(store, request, *chat);
  if (!context) return std::unexpected(context.error());
  // Only a non-empty string summary is inserted, and it marks the context as carrying local
  // material.
  const auto summary = chat->find("contextSummary");
  if (summary != chat->end() && summary->is_string() && !summary->get_ref<const std::string&>().empty()) {
    insert_summary_messages(context->messages, summary->get_ref<const std::string&>());
    context->has_local_material = true;
  }
  if (project_context_present) context->has_local_material = true;
  std::string system(base_system_prompt());
  system += web_access_note();
  system += extra_system_text;
  // Index 0 is overwritten with the base prompt, the web note and the extra text, joined without
  // separators.
  context->messages[0]["content"] = std::move(system);
  return context;
}

}  // namespace quarvel
