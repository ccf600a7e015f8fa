#pragma once
// One agent message is one turn: a row of local_agent_turns that holds the user's text and
// attachments, collects the answer while it streams, lists the model calls made for it and
// ends with one final status. The turn id is the send's request id.
//
// Every operation takes the account connection's lock for its whole run (a poisoned lock:
// kPoisonedLock) and leaves the database as it was when it fails. Blocking; any thread.
// Lock order: Runs before the connection lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_store/message_limits.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kMessageRule = "请输入消息，单次最多 64 KiB";
inline constexpr std::string_view kAttachmentsRule = "本轮附件无效或超过 16 个";
inline constexpr std::string_view kAttachmentsTooLarge = "附件信息超过限制";
inline constexpr std::string_view kRequestIdReused = "本次发送编号已用于另一条消息";
inline constexpr std::string_view kTurnAlreadyRunning = "请等当前回答结束后再发送";
inline constexpr std::string_view kAnswerNotStored = "无法继续保存回答，回答已结束或超过 2 MiB";
inline constexpr std::string_view kTurnNotRunning = "这次回答已经结束或不属于当前对话";
inline constexpr std::string_view kTurnStatusInvalid = "回答状态无效";
inline constexpr std::string_view kToolEventInvalid = "工具执行记录无效或过长";
inline constexpr std::string_view kToolEventNotStored = "无法保存工具记录，回答已结束或执行次数超限";
inline constexpr std::string_view kAttachmentsOnlyTitle = "附件讨论";
// The error text of a turn the user stopped.
inline constexpr std::string_view kTurnStopped = "已停止本轮对话";

inline constexpr std::size_t kMaxAttachmentsJsonBytes = 65'536;
inline constexpr std::size_t kMaxAnswerBytes = 2'097'152;
inline constexpr std::size_t kMaxTurnErrorChars = 2'048;
inline constexpr std::size_t kMaxAutomaticTitleChars = 50;
inline constexpr std::size_t kMaxToolEventBytes = 262'144;

// The end status of a turn from its outcome: none gives "completed", exactly kTurnStopped
// "cancelled", a text whose first 8 bytes are "UNKNOWN:" "unknown", any other "failed".
std::string_view turn_status_for(const std::optional<std::string>& error);

// The title a chat takes from its first message while it has no title of its own: the
// words of the text joined by single spaces, control characters dropped, at most 50
// characters; kAttachmentsOnlyTitle when nothing is left.
std::string automatic_chat_title(std::string_view text);

// Starts the turn: checks the id, the text (not blank unless there are attachments; at most
// 65,536 bytes) and the attachments (an array of at most 16 objects, each with a non-empty
// text "id"; at most 65,536 bytes as compact JSON), then in one transaction inserts the
// running turn and updates the chat (automatic title while it may take one, revision + 1,
// updated_at now). true when the turn was created; false when this turn id already names a
// turn with the same text and attachments (a repeated send, whatever that turn's status),
// and nothing is written. Errors: the texts above, the text of check_local_id or read_chat.
Result<bool> begin_turn(AccountConnection& connection, const Clock& clock, std::string_view workspace_id,
                        std::string_view chat_id, std::string_view turn_id, std::string_view text,
                        const Json& attachments);

// Appends a piece to the running turn's answer, in one statement: whole or not at all.
// kAnswerNotStored when the turn is not running (or not there) or the answer would pass
// 2,097,152 bytes.
Status append_assistant_text(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                             std::string_view turn_id, std::string_view piece);

// The request id of the turn's model call number `call_index`: made (a fresh version-4
// UUID) and kept on the first ask, the same one on every later ask. A turn that is not
// running cannot gain a call: kTurnNotRunning.
Result<std::string> record_model_call(AccountConnection& connection, std::string_view workspace_id,
                                      std::string_view chat_id, std::string_view turn_id, std::uint32_t call_index);

// Ends the running turn with "completed", "cancelled", "failed" or "unknown" (anything else:
// kTurnStatusInvalid, checked first) and the error's first 2,048 characters, then raises the
// chat's revision and updated_at. A turn is finished once: kTurnNotRunning otherwise.
Status finish_turn(AccountConnection& connection, const Clock& clock, std::string_view workspace_id,
                   std::string_view chat_id, std::string_view turn_id, std::string_view status,
                   const std::optional<std::string>& error);

// Stores one tool event's text for the running turn. kToolEventInvalid over 262,144 bytes;
// kToolEventNotStored when the turn is not running or already holds 256 events. The checks
// and the insert are one statement, so the limits hold against other writers.
Status insert_tool_event(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                         std::string_view turn_id, std::string_view event_text);

}  // namespace quarvel
