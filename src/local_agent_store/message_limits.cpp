/*
 * Checks a message on send, covering size, attachment-id limits and non-empty content, and counts
 * image records so that a message carries at most two images.
 */
#include "local_agent_store/message_limits.hpp"

#include <algorithm>

#include "common/json_members.hpp"
#include "common/text.hpp"

namespace quarvel {

Status check_message_limits(std::string_view text, const std::vector<std::string>& attachment_ids) {
  const bool ids_fit = std::ranges::all_of(attachment_ids,
                                           [](const std::string& id) { return id.size() <= kMaxAttachmentIdBytes; });
  // Every limit breach gets the same kMessageRules text.
  if (text.size() > kMaxMessageBytes || attachment_ids.size() > kMaxMessageAttachments || !ids_fit) {
    return fail(std::string(kMessageRules));
  }
  // Whitespace-only text with no attachment is refused; attachments without words pass.
  if (trim_white_space(text).empty() && attachment_ids.empty()) return fail(std::string(kMessageRules));
  return {};
}

std::size_t count_image_records(const Json& records) {
  // Anything other than an array counts as zero images.
  if (!records.is_array()) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(records, [](const Json& record) {
    const std::string* kind = text_member(record, "kind");
    return kind != nullptr && *kind == "image";
  }));
}

Status check_message_images(const Json& records) {
  // Two images pass and three are refused.
  if (count_image_records(records) > kMaxMessageImages) return fail(std::string(kImagesPerMessage));
  return {};
}

}  // namespace quarvel
