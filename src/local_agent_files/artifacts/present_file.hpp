#pragma once
// The tool present_file: the agent hands the user a file it produced, in the chat's outputs
// folder or a work folder, without copying or changing it. The result, stored in the turn's
// tool event, is how the file views find the file again.
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kPresentPathMissing = "请提供相对文件名";

// Checks that "path" (a JSON string, used as it is) names a regular file reachable without
// links at the "location" (and "project") of the arguments, and returns {"bytes",
// "location", "path", "projectId"}: its size, the location and path as given, and the
// project's id (null for the outputs folder). Blocking; any thread.
Result<Json> present_file(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                          const Json& arguments);

}  // namespace quarvel
