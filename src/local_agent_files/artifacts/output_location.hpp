#pragma once
// Where a chat's produced files live: its outputs folder (which terminal commands see as
// QUARVEL_OUTPUT_DIR) or one of the work folders the chat may use, named by a tool's
// "location" and "project" arguments, and opened for the safe folder operations.
//
// Blocking calls (database and file work) with no lock of their own beyond the ones named;
// any thread. The account connection is locked only inside the project lookups.
#include <filesystem>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_folder/project_resolution.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kFileLocationInvalid = "文件位置无效";
inline constexpr std::string_view kChatFolderRemoved = "此对话的文件夹已移除";
inline constexpr std::string_view kOutputsFolderName = "outputs";

// The chat's "outputs" folder, made when missing; it must be a real folder, not a link
// (kChatFilesFolderUnavailable). The chat must exist: chat_dir's errors pass through.
Result<std::filesystem::path> chat_outputs_dir(AccountStore& store, std::string_view workspace_id,
                                               std::string_view chat_id);

// A tool's arguments as a location for resolve_file_root: "location" when it is a JSON
// string (as it is), else "output"; "project" copied whatever it holds, only when present.
Json parse_output_location(const Json& arguments);

// The folder a location names, opened: "output" the chat's outputs folder (its path and no
// id); "project" the project of the chat's scope that "project" names (or the only one),
// opened with its identity check. A chat that may use no project gives kChatFolderRemoved;
// any other "location", or none, kFileLocationInvalid. The texts of the project lookups and
// of the folder checks pass through.
Result<OpenedProject> resolve_file_root(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                                        const Json& location);

}  // namespace quarvel
