#pragma once
// The visual design kept in the "visual_design" column of a project's or a chat's row: the
// agent's design tool reads and replaces it, terminal commands receive it as it is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// The two tables that hold a design; the table name in the SQL comes only from here.
enum class VisualDesignTable { projects, chats };

std::string_view visual_design_table_name(VisualDesignTable table);

// The stored text of the row (workspace, id), or none when its column is NULL. Locks the
// connection for the one query. A missing row, a poisoned lock or a database failure give
// their own texts.
Result<std::optional<std::string>> read_visual_design(VisualDesignTable table, AccountConnection& connection,
                                                      std::string_view workspace_id, std::string_view id);

// Compare-and-set: writes `new_text` only while the column still holds exactly `old_text`
// (NULL for none). Returns the number of rows changed, 0 when another writer came first.
Result<std::int64_t> store_visual_design(VisualDesignTable table, AccountConnection& connection,
                                         std::string_view workspace_id, std::string_view id,
                                         std::string_view new_text, const std::optional<std::string>& old_text);

}  // namespace quarvel
