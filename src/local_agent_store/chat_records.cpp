/*
 * Builds ChatSummary JSON from rows of local_agent_chats and checks chat titles. Each reader runs
 * the one shared query with its own WHERE clause, and chat_json maps that query's column positions
 * 0 to 9 onto keys. A column added to kChatQuery must therefore keep those indices in step. The
 * active turn id comes from a subquery over running turns.
 */
#include "local_agent_store/chat_records.hpp"

#include "common/text.hpp"
#include "local_agent_store/turn_settings.hpp"

namespace quarvel {
namespace {

// Counted in characters as count_chars counts them, not in bytes.
constexpr std::size_t kMaxChatTitleChars = 120;

// The one chat query; read_chat and list_chat_summaries append their conditions.
constexpr std::string_view kChatQuery =
    "SELECT c.id,c.workspace_id,c.title,c.revision,c.created_at,c.updated_at,c.chat_kind,c.context_ref_id,"
    "(SELECT t.id FROM local_agent_turns t WHERE t.chat_id=c.id AND t.workspace_id=c.workspace_id "
    "AND t.status='running'),c.settings FROM local_agent_chats c";

// Position of c.settings in kChatQuery's select list; the number also appears in the conversion
// error text.
constexpr int kSettingsColumn = 9;

// SQL NULL becomes JSON null, not an empty string.
Result<Json> optional_text(const SqliteStatement& row, int column) {
  if (row.column_is_null(column)) return Json(nullptr);
  auto text = row.column_text(column);
  if (!text) return fail(text.error());
  return Json(std::move(*text));
}

// One row of the chat query as a ChatSummary.
Result<Json> chat_json(const SqliteStatement& row) {
  Json chat = Json::object();
  // The indices follow kChatQuery's select list; a failed read of any column fails the whole
  // summary.
  for (auto [column, key] : {std::pair{0, "id"}, {1, "workspaceId"}, {2, "title"}, {6, "chatKind"}}) {
    auto text = row.column_text(column);
    if (!text) return fail(text.error());
    chat[key] = std::move(*text);
  }
  for (auto [column, key] : {std::pair{3, "revision"}, {4, "createdAt"}, {5, "updatedAt"}}) {
    auto number = row.column_int64(column);
    if (!number) return fail(number.error());
    chat[key] = *number;
  }
  for (auto [column, key] : {std::pair{7, "contextRefId"}, {8, "activeTurnId"}}) {
    auto text = optional_text(row, column);
    if (!text) return fail(text.error());
    chat[key] = std::move(*text);
  }
  std::optional<TurnSettings> settings;
  if (!row.column_is_null(kSettingsColumn)) {
    auto text = row.column_text(kSettingsColumn);
    if (!text) return fail(text.error());
    auto parsed = parse_turn_settings_text(*text);
    if (!parsed) {
      // For example "Conversion error from type Text at index: 9, " followed by the parser's own
      // error.
      return fail("Conversion error from type Text at index: " + std::to_string(kSettingsColumn) + ", " +
                  parsed.error());
    }
    settings = *parsed;
  }
  // A NULL settings column passes none to turn_settings_value.
  chat["settings"] = turn_settings_value(settings);
  return chat;
}

}  // namespace

Result<Json> read_chat(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id) {
  auto query = db.prepare(std::string(kChatQuery) + " WHERE c.workspace_id=?1 AND c.id=?2");
  if (!query) return fail(query.error());
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(bound.error());
  if (auto bound = query->bind_text(2, chat_id); !bound) return fail(bound.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kChatMissing));
  return chat_json(*query);
}

Result<Json> list_chat_summaries(SqliteDb& db, std::string_view workspace_id) {
  // rowid DESC breaks ties between equal updated_at values, so the later-inserted chat comes
  // first.
  auto query = db.prepare(std::string(kChatQuery) + " WHERE c.workspace_id=?1 ORDER BY c.updated_at DESC,c.rowid DESC");
  if (!query) return fail(query.error());
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(bound.error());
  Json chats = Json::array();
  for (;;) {
    auto row = query->step();
    if (!row) return fail(row.error());
    // A workspace with no chats gives an empty array, not an error.
    if (!*row) return chats;
    auto chat = chat_json(*query);
    if (!chat) return fail(chat.error());
    chats.push_back(std::move(*chat));
  }
}

Result<std::optional<std::string>> read_chat_folder_label(SqliteDb& db, std::string_view workspace_id,
                                                          std::string_view chat_id) {
  auto query = db.prepare("SELECT label FROM local_agent_folders WHERE workspace_id=?1 AND chat_id=?2");
  if (!query) return fail(query.error());
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(bound.error());
  if (auto bound = query->bind_text(2, chat_id); !bound) return fail(bound.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  // No folder row gives none; whether the chat itself exists is not checked.
  if (!*row) return std::optional<std::string>();
  auto label = query->column_text(0);
  if (!label) return fail(label.error());
  return std::optional<std::string>(std::move(*label));
}

// UTF-8 validity is checked on the raw input before trimming. A title of only white space trims to
// 0 characters and fails, as does one of 121 characters after trimming. The trimmed text, not the
// input, is returned.
Result<std::string> check_chat_title(std::string_view title) {
  if (!is_valid_utf8(title)) return fail(std::string(kChatTitleRule));
  const std::string_view trimmed = trim_white_space(title);
  const std::size_t chars = count_chars(trimmed);
  if (chars < 1 || chars > kMaxChatTitleChars || has_control_chars(trimmed)) return fail(std::string(kChatTitleRule));
  return std::string(trimmed);
}

}  // namespace quarvel
