#pragma once
// The folder tools' work inside a chat's projects: which project a call means, its folder
// opened once per turn, and the bodies of list_directory, read, write, edit (the model may
// change only what it has read in this turn, as it read it), the searches (folder_search)
// and list_workspaces. The tool names and their definitions belong to the tool table; here
// a tool is a FolderTool.
//
// Blocking calls; run them on the blocking pool. Lock order: the scope (the caller's)
// before the account connection (taken only to resolve and open the project or list the
// projects, never while a file is read or written) before folder_write_lock (write and edit
// only).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_folder/project_scope.hpp"
#include "local_agent_folder/safe_files.hpp"
#include "store/account_store.hpp"

namespace quarvel {

enum class FolderTool { list_directory, glob, grep, read, write, edit, list_workspaces };

inline constexpr std::string_view kMissingTextParam = "缺少文本参数 ";  // + the member's name
inline constexpr std::string_view kCountOutOfRange = " 超出范围";       // after the member's name
inline constexpr std::string_view kLimitAtLeastOne = "limit 至少为 1";
inline constexpr std::string_view kProjectFixed = "本次对话已固定工作区";
inline constexpr std::string_view kFolderToolsUnavailable = "工作文件夹暂时不可用";
inline constexpr std::string_view kReadFirst = "请先用 read 读取此原文件，再进行修改。";
inline constexpr std::string_view kFileReadOnly = "原文件为只读。";
inline constexpr std::string_view kEditNeedsText = "请提供非空且确实需要替换的原文。";
inline constexpr std::string_view kEditNoUniqueMatch = "原文未找到或有多处匹配，请提供唯一的原文片段。";
inline constexpr std::string_view kEditTooLarge = "修改后的文本超过 2 MiB。";
inline constexpr std::string_view kWriteTooLarge = "仅能保存 2 MiB 以内的 UTF-8 文本。";
inline constexpr std::string_view kUnknownFolderTool = "未知文件工具";

inline constexpr std::size_t kMaxListedEntries = 4000;  // looked at by one listing
inline constexpr std::size_t kListPage = 60;
inline constexpr std::size_t kWorkspacesPage = 64;
inline constexpr std::size_t kMaxFolderTextBytes = 2 * 1024 * 1024;  // read, written
inline constexpr std::size_t kMaxReadChars = 8000;

// The "path" member when it is text, else "." (the folder itself).
std::string path_or_folder(const Json& arguments);

// The member's text (empty accepted); missing or not text: kMissingTextParam + name.
Result<std::string> require_text_param(const Json& arguments, std::string_view name);

// `fallback` when the member is absent; its value when it is an integer from 0 to
// `maximum`; anything else (null, -1, 1.5, "3") gives name + kCountOutOfRange.
Result<std::uint64_t> optional_count_param(const Json& arguments, std::string_view name, std::uint64_t fallback,
                                           std::uint64_t maximum);

// One tool on one opened folder. list_workspaces is not a body: kUnknownFolderTool.
Result<Json> folder_tool_body(FolderReadState& folder, FolderTool tool, const Json& arguments);

// One tool call in the turn's scope (locked by the caller): list_workspaces from the
// database, any other tool in the project its "project" argument resolves to, opened on
// its first use in the turn and kept in the scope's slot. Every result but
// list_workspaces' gains "project" (the label) and "projectId" (null for a legacy folder).
Result<Json> run_folder_tool(ChatProjectScope& scope, AccountConnection& connection, std::string_view workspace_id,
                             FolderTool tool, const Json& arguments);

}  // namespace quarvel
