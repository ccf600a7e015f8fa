#pragma once
// The stored tool event that names a file a turn produced: the one query of
// local_agent_tool_events that the file views run. The caller holds the connection lock.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

// The text of the completed "write", "edit", "present_file" or "generate_image" event with
// this operation id in this turn of this chat, or none. SQLite's text on failure.
Result<std::optional<std::string>> find_produced_file_event(SqliteDb& db, std::string_view workspace_id,
                                                            std::string_view chat_id, std::string_view turn_id,
                                                            std::string_view operation_id);

}  // namespace quarvel
