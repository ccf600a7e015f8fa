/*
 * Reports a file the agent produced, which is checked to exist at the location given by the tool
 * arguments, along with its size; the file is not read or copied.
 */
#include "local_agent_files/artifacts/present_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "local_agent_files/artifacts/output_location.hpp"
#include "local_agent_folder/safe_files.hpp"

namespace quarvel {

Result<Json> present_file(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                          const Json& arguments) {
  const auto path = arguments.is_object() ? arguments.find("path") : arguments.end();
  if (!arguments.is_object() || path == arguments.end() || !path->is_string()) {
    return fail(std::string(kPresentPathMissing));
  }
  // The raw arguments serve as the location, so no "output" default applies here and a missing
  // "location" is refused.
  auto root = resolve_file_root(store, workspace_id, chat_id, arguments);
  if (!root) return fail(root.error());
  auto file = open_file_in_folder(root->folder.root.get(), path->get_ref<const std::string&>());
  if (!file) return fail(file.error());
  struct stat info {};
  // The size comes from the opened descriptor, so it describes the same file that was opened.
  if (::fstat(file->get(), &info) != 0) return fail(std::generic_category().message(errno));
  // "location" and "path" are returned exactly as the caller gave them; neither is trimmed.
  return Json{{"bytes", static_cast<std::uint64_t>(info.st_size)},
              {"location", arguments.at("location")},
              {"path", *path},
              {"projectId", root->id ? Json(*root->id) : Json(nullptr)}};
}

}  // namespace quarvel
