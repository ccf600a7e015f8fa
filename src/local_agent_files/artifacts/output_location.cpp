/*
 * Turns a tool's location arguments into an opened root folder for the chat's files.
 * parse_output_location reduces the arguments to a small object with "location" and, when given,
 * "project". resolve_file_root reads that object and opens either the chat's outputs folder or a
 * project from the chat's scope. The outputs path comes from chat_outputs_dir, which makes the
 * "outputs" subfolder of the chat's folder when it is missing.
 */
#include "local_agent_files/artifacts/output_location.hpp"

#include "local_agent_files/attachment_store.hpp"
#include "local_agent_folder/project_folders.hpp"
#include "local_agent_folder/project_scope.hpp"
#include "local_agent_store/chat_dir.hpp"

namespace quarvel {
namespace {

// The outputs folder is inspected and opened through the same project-folder path as a real
// project, using a row with no id, so callers get one opened form; its id stays empty and is
// reported as a null projectId.
Result<OpenedProject> open_outputs(AccountStore& store, std::string_view workspace_id, std::string_view chat_id) {
  auto outputs = chat_outputs_dir(store, workspace_id, chat_id);
  if (!outputs) return fail(outputs.error());
  auto inspected = inspect_folder(*outputs);
  if (!inspected) return fail(inspected.error());
  auto folder = open_project_folder(ProjectRow{std::nullopt, inspected->path, inspected->identity, inspected->label});
  if (!folder) return fail(folder.error());
  return OpenedProject{std::move(*folder), std::move(inspected->path), std::nullopt};
}

Result<OpenedProject> open_project(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                                   const Json& location) {
  auto scope = chat_project_scope(*store.connection, workspace_id, chat_id);
  if (!scope) return fail(scope.error());
  // A chat without a project scope gets kChatFolderRemoved rather than a lookup error.
  if (!*scope) return fail(std::string(kChatFolderRemoved));
  // The scope stays locked only until this function returns; a lock failure returns its own text.
  auto locked = (*scope)->lock();
  if (!locked) return fail(locked.error());
  return open_chat_project((*locked)->projects, *store.connection, workspace_id, location);
}

}  // namespace

Result<std::filesystem::path> chat_outputs_dir(AccountStore& store, std::string_view workspace_id,
                                               std::string_view chat_id) {
  auto chat = chat_dir(store, workspace_id, chat_id);
  if (!chat) return fail(chat.error());
  return ensure_chat_subdir(*chat, kOutputsFolderName);
}

Json parse_output_location(const Json& arguments) {
  Json location = Json::object();
  const Json* given = nullptr;
  if (arguments.is_object()) {
    // A non-string "location" is ignored, so {"location": 5} resolves to the outputs folder.
    if (auto found = arguments.find("location"); found != arguments.end() && found->is_string()) given = &*found;
    // "project" is copied whatever its JSON type, including null; open_chat_project interprets it.
    if (auto project = arguments.find("project"); project != arguments.end()) location["project"] = *project;
  }
  location["location"] = given != nullptr ? *given : Json("output");
  return location;
}

Result<OpenedProject> resolve_file_root(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                                        const Json& location) {
  const Json* kind = nullptr;
  if (location.is_object()) {
    if (auto found = location.find("location"); found != location.end() && found->is_string()) kind = &*found;
  }
  // Raw tool arguments can reach this function, as in present_file, so a missing or non-string
  // "location" is refused here rather than defaulting to "output".
  if (kind == nullptr) return fail(std::string(kFileLocationInvalid));
  const auto& text = kind->get_ref<const std::string&>();
  // The comparison is exact and case-sensitive, so "Output" is invalid.
  if (text == "output") return open_outputs(store, workspace_id, chat_id);
  if (text == "project") return open_project(store, workspace_id, chat_id, location);
  return fail(std::string(kFileLocationInvalid));
}

}  // namespace quarvel
