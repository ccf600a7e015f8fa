#pragma once
// What the page's extension picker shows of a workspace, and the removal of one of its
// extensions, past the command frame's gate, on the account store's connection.
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kUnknownExtensionKind = "未知的扩展类型";

// The workspace's extension listing ({"servers", "skills"}) with "available": the summaries
// of the library skills not installed in it, in catalogue order.
Result<Json> list_page_extensions(AccountConnection& connection, std::string_view workspace_id);

// kind "skill": the personal skill named `id` (a built-in skill is not one); kind "mcp": the
// server of that id, also when there is none. Kind and id are taken byte for byte; any other
// kind is kUnknownExtensionKind.
Status remove_extension(AccountConnection& connection, std::string_view workspace_id, std::string_view kind,
                        std::string_view id);

}  // namespace quarvel
