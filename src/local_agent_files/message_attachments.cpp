/*
 * Finds a chat's files folder, takes the extension from a file name and collects the records of a
 * message's attachments. attachment_records gets the folder through chat_files_dir, which creates
 * it when missing, then loads each attachment in the given order.
 */
#include "local_agent_files/message_attachments.hpp"

#include <cctype>
#include <system_error>

#include "local_agent_store/chat_dir.hpp"

namespace quarvel {

Result<std::filesystem::path> chat_files_dir(AccountStore& store, std::string_view workspace_id,
                                             std::string_view chat_id) {
  auto chat = chat_dir(store, workspace_id, chat_id);
  if (!chat) return std::unexpected(chat.error());
  std::filesystem::path files = *chat / "files";
  std::error_code error;
  // Returns true only when the folder is made now; an existing entry gives false without an error.
  if (std::filesystem::create_directory(files, error)) return files;
  // An entry that was already there counts only when it is itself a folder, not a link to one.
  const auto status = std::filesystem::symlink_status(files, error);
  // symlink_status does not follow links, and it also catches a failed create_directory such as a
  // missing parent, which ends here as well.
  if (error || status.type() != std::filesystem::file_type::directory) {
    return std::unexpected(std::string(kFilesFolderUnavailable));
  }
  return files;
}

Result<LoadedAttachment> load_attachment(const std::filesystem::path&, std::string_view) {
  return std::unexpected(std::string(kAttachmentNotInChat));
}

std::string file_extension_lower(std::string_view name) {
  // Only the last dot counts: "a.tar.GZ" gives "gz", ".bashrc" gives "bashrc" and "name." gives
  // empty.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension(name.substr(dot + 1));
  // The unsigned char cast keeps bytes above 127 valid arguments to std::tolower.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

Result<std::string> normalize_image(std::string_view, std::string_view) {
  return std::unexpected(std::string(kAttachmentNotInChat));
}

Result<Json> attachment_records(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                                const std::vector<std::string>& attachment_ids) {
  // The folder is resolved and created even for an empty id list, which then yields an empty
  // array.
  auto files = chat_files_dir(store, workspace_id, chat_id);
  if (!files) return std::unexpected(std::move(files.error()));
  Json records = Json::array();
  for (const std::string& id : attachment_ids) {
    auto attachment = load_attachment(*files, id);
    if (!attachment) return std::unexpected(std::move(attachment.error()));
    records.push_back(std::move(attachment->record));
  }
  return records;
}

}  // namespace quarvel
