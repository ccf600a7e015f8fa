#pragma once
// How the page names a file of a chat: an attachment (or note) by its id, or a file a turn
// produced by the turn and the tool operation that wrote, edited, presented or drew it; and
// how such a produced file is found again from the turn's stored tool event.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_folder/project_resolution.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kOnlyProducedFiles = "此操作仅适用于生成的文件";
inline constexpr std::string_view kProducedFileNotFound = "在当前对话中找不到这个文件";
inline constexpr std::string_view kProducedFileUnnamed = "文件记录缺少名称";

struct FileRef {
  enum class Source { attachment, output };
  Source source = Source::attachment;
  std::string file_id;       // attachment
  std::string turn_id;       // output
  std::string operation_id;  // output
};

// {"source": "attachment", "fileId"} or {"source": "output", "turnId", "operationId"}, the
// members texts; others are ignored. nullopt-like failure: the problem, for the command
// layer's argument error.
Result<FileRef> parse_file_ref(const Json& value);

// A produced file: its opened root folder and its path there as the tool event recorded it.
struct OutputFile {
  OpenedProject root;
  std::string path;
};

// The completed write, edit, present_file or generate_image event of the reference's
// operation in that turn of the chat, its folder resolved (the event's "location", else a
// work folder; its "projectId", else its "project"). An attachment gives
// kOnlyProducedFiles; no such event kProducedFileNotFound; a result without a text "path"
// kProducedFileUnnamed. The connection is locked only for the query. Blocking; any thread.
Result<OutputFile> resolve_output_file(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                                       const FileRef& ref);

}  // namespace quarvel
