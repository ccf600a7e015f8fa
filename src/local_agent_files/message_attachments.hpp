#pragma once
// What a turn needs of the chat's attachment store: the records of the message's
// attachments, and, for the model, the chat's files folder, an attachment's record and
// bytes, and an image made fit for the model as a data URL. Stand-ins: the attachment store
// and the image normalisation are not in this build yet, so loading any attachment fails as
// a missing one.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kAttachmentNotInChat = "此对话中找不到该文件";
inline constexpr std::string_view kFilesFolderUnavailable = "无法打开会话文件目录";

struct LoadedAttachment {
  Json record;  // {id, kind, mimeType, name, size}
  std::string content;
};

// The chat's "files" folder, created when missing; the chat must exist in the workspace.
Result<std::filesystem::path> chat_files_dir(AccountStore& store, std::string_view workspace_id,
                                             std::string_view chat_id);
Result<LoadedAttachment> load_attachment(const std::filesystem::path& files_dir, std::string_view file_id);
// The lower-cased extension without the dot; empty when the name has none.
std::string file_extension_lower(std::string_view name);
// A data URL of a PNG or JPEG image made from the bytes.
Result<std::string> normalize_image(std::string_view content, std::string_view extension);

// The records of the given attachments of the chat, in the order given; the first that
// cannot be loaded fails the whole list with its text.
Result<Json> attachment_records(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                                const std::vector<std::string>& attachment_ids);

// The calls the context makes for images, so a test can stand in for the attachment store.
struct ImageReader {
  std::function<Result<std::filesystem::path>(AccountStore&, std::string_view, std::string_view)> files_dir =
      chat_files_dir;
  std::function<Result<LoadedAttachment>(const std::filesystem::path&, std::string_view)> load = load_attachment;
  std::function<Result<std::string>(std::string_view, std::string_view)> normalize = normalize_image;
};

}  // namespace quarvel
