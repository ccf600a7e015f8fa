#pragma once
// What the page's extension picker shows of a workspace, and the removal of one of its
// extensions. Blocking tasks: they pass the workspace gate (network) before their work and
// the session gate after it; a session that ended meanwhile turns the answer into the
// gate's text, while a removal stays done.
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kUnknownExtensionKind = "未知的扩展类型";

// The workspace's extension listing ({"servers", "skills"}) with "available": the summaries
// of the library skills not installed in it, in catalogue order.
Result<Json> list_extensions_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id);

// kind "skill": the personal skill named `id` (a built-in skill is not one); kind "mcp": the
// server of that id, also when there is none. Kind and id are taken byte for byte; any other
// kind is kUnknownExtensionKind.
Status remove_extension_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                             std::string_view kind, std::string_view id);

}  // namespace quarvel
