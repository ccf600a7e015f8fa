#pragma once
// The limits of one message to the agent, and the refusals that name them. Three steps
// check a message, each in its own words: the send before anything is stored
// (check_message_limits, check_message_images), the turn row when the turn begins
// (begin_turn, turns.hpp), and the model context for the message as stored (model_context).
// The numbers live here only.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxMessageBytes = 65'536;
inline constexpr std::size_t kMaxMessageAttachments = 16;
inline constexpr std::size_t kMaxAttachmentIdBytes = 128;
inline constexpr std::size_t kMaxMessageImages = 2;

// The send's refusals.
inline constexpr std::string_view kMessageRules = "请输入消息或选择附件，每条消息最多 64 KiB 和 16 个附件";
inline constexpr std::string_view kImagesPerMessage = "每条消息最多附两张图片，请分次发送";
// The model context's refusal of the stored message's images: its own wording.
inline constexpr std::string_view kTooManyImages = "每次消息最多附两张图片，请分开发送";
// What stands for the words of a message that has attachments and no words.
inline constexpr std::string_view kAttachmentsOnlyWords = "请查看我选择的附件。";

// The send's checks, before anything is registered or stored, in this order: the text at
// most 65,536 bytes, at most 16 attachment ids of at most 128 bytes each, then words or an
// attachment. kMessageRules for every refusal.
Status check_message_limits(std::string_view text, const std::vector<std::string>& attachment_ids);

// How many of the records (attachment records or their metadata) are objects whose "kind"
// is "image".
std::size_t count_image_records(const Json& records);

// kImagesPerMessage for three images or more among the message's attachment records.
Status check_message_images(const Json& records);

}  // namespace quarvel
