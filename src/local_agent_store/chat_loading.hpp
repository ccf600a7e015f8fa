#pragma once
// One chat with its turns as a JSON object: a page of turns for the chat view, or the
// recent history the model is shown. Each turn gives a user message and an assistant
// message, oldest first:
//   {attachments, content, createdAt, error, id ("<turn>:user" / "<turn>:assistant"), role,
//    status, tools, turnId[, finishedAt (page only)]}
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kTurnNotInChat = "这段消息不属于当前对话";

inline constexpr std::size_t kChatPageBudgetBytes = 524'288;
inline constexpr std::size_t kModelHistoryBudgetBytes = 393'216;
inline constexpr std::size_t kChatPageTurns = 32;
inline constexpr std::size_t kModelHistoryTurns = 32;
inline constexpr std::size_t kModelNewestTurns = 6;
inline constexpr std::size_t kModelTextChars = 196'608;

// A page for the chat view: the newest turns before `before_turn_id` (none: the newest
// turns of all), at most 32 and about 512 KiB of text, the newest always. Adds workState,
// workFolder (and projectId for a bound chat), olderCursor (the id to ask with for the page
// before, or null) and messages to the chat's summary.
struct ChatPage {
  std::optional<std::string> before_turn_id;
};

// What the model is shown: the context summary (contextSummary) if any, then the turns
// after it, or among the newest 6, that completed, are running or completed a write of
// files or goals; newest 32 at most, within 384 KiB, texts cut to 196,608 characters
// (a running turn's message whole), tool events reduced to name, status and a few fields
// of their result. Adds contextSummary and messages to the chat's summary.
struct ModelHistory {};

using ChatLoadMode = std::variant<ChatPage, ModelHistory>;

// Takes the connection lock and reads in one read transaction, so every query sees one
// state; writes nothing. Errors: read_chat's, check_local_id's for the cursor,
// kTurnNotInChat, the JSON reader's for a stored text that is not JSON, the work state's,
// the database's.
Result<Json> load_chat(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                       const ChatLoadMode& mode);

}  // namespace quarvel
