/*
 * Shrinks a chat request's message list before it is sent. message_size counts each message's text
 * bytes, and fold_history adds the compact tools text to that total. When the total or the message
 * count is too large, fold_history removes whole rounds after the system message, oldest first,
 * and appends one short line per removed message to a digest. The kept messages are rebuilt in
 * their order, and the capped digest is inserted as a summary pair.
 */
#include "local_agent/gateway/history_folding.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "local_agent/gateway/summary_messages.hpp"

namespace quarvel {
namespace {

// Room kept for the summary pair and the request's other members.
constexpr std::size_t kFoldReserveBytes = 8'320;
// Each folded message contributes at most this much content, and each of its tool calls at most
// kDigestArgumentsBytes of arguments, so the digest stays far smaller than what it replaces.
constexpr std::size_t kDigestContentBytes = 480;
constexpr std::size_t kDigestArgumentsBytes = 160;
// The digest is cut back to kDigestBytes only once it passes this limit, so it is not cut after
// every round.
constexpr std::size_t kDigestGrowthLimit = 16'384;
constexpr std::size_t kDigestBytes = 8'192;

std::string_view string_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

const Json* array_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() && found->is_array() ? &*found : nullptr;
}

std::string_view role(const Json& message) { return string_member(message, "role"); }

std::string_view call_arguments(const Json& call) {
  if (!call.is_object()) return {};
  auto function = call.find("function");
  return function == call.end() ? std::string_view() : string_member(*function, "arguments");
}

std::string_view call_name(const Json& call) {
  if (!call.is_object()) return {};
  auto function = call.find("function");
  return function == call.end() ? std::string_view() : string_member(*function, "name");
}

void append_to_digest(std::string& digest, const Json& message) {
  digest += '\n';
  digest += role(message);
  digest += ": ";
  digest += cut_text_middle(string_member(message, "content"), kDigestContentBytes);
  if (const Json* calls = array_member(message, "tool_calls")) {
    for (const Json& call : *calls) {
      digest += " [";
      digest += call_name(call);
      digest += ' ';
      digest += cut_text_middle(call_arguments(call), kDigestArgumentsBytes);
      digest += ']';
    }
  }
}

}  // namespace

std::size_t message_size(const Json& message) {
  if (!message.is_object()) return 0;
  std::size_t size = 0;
  if (auto content = message.find("content"); content != message.end()) {
    if (content->is_string()) {
      size += content->get_ref<const std::string&>().size();
    } else if (content->is_array()) {
      for (const Json& part : *content) size += string_member(part, "text").size();
    }
  }
  if (const Json* calls = array_member(message, "tool_calls")) {
    for (const Json& call : *calls) size += call_arguments(call).size();
  }
  size += string_member(message, "reasoning_content").size();
  return size;
}

void fold_history(Json& body) {
  if (!body.is_object()) return;
  auto found = body.find("messages");
  if (found == body.end() || !found->is_array()) return;
  Json& messages = *found;
  const std::size_t count = messages.size();

  std::size_t tools_bytes = 0;
  if (auto tools = body.find("tools"); tools != body.end()) tools_bytes = write_json(*tools).size();
  std::vector<std::size_t> sizes(count);
  std::size_t total = tools_bytes;
  for (std::size_t i = 0; i < count; ++i) {
    sizes[i] = message_size(messages[i]);
    total += sizes[i];
  }
  // The tools text counts toward the total here, although tools are never folded.
  if (total <= kHistoryBudgetBytes && count <= kMaxModelMessages) return;

  std::optional<std::size_t> last_user;
  for (std::size_t i = count; i-- > 0;) {
    if (role(messages[i]) == "user") {
      last_user = i;
      break;
    }
  }
  // Folding needs a leading system message and a later user message, and both of them stay.
  if (!last_user || *last_user == 0 || role(messages[0]) != "system") return;
  const std::size_t last = *last_user;

  // The budget grows to fit the kept system and last user messages plus tools and reserve, but
  // never past kMaxHistoryBudgetBytes. For example, sizes 10,000 and 300,000 with 5,000 tools
  // bytes give 323,320, which is above 196,608, so it stands.
  const std::size_t budget = std::min(
      std::max(sizes[0] + sizes[last] + tools_bytes + kFoldReserveBytes, kHistoryBudgetBytes), kMaxHistoryBudgetBytes);
  std::size_t remaining = count;
  std::string digest;
  std::vector<bool> folded(count, false);
  // With the summary pair added, the list then holds at most 256 messages.
  for (std::size_t i = 1; i < count;) {
    // The reserve is added because the summary pair is not yet in total.
    if (total + kFoldReserveBytes <= budget && remaining <= kMaxModelMessages - 2) break;
    // The last user message is skipped; folding resumes after it, or ends if nothing follows it.
    if (i == last) {
      i = last + 1;
      if (i == count) break;
    }
    std::size_t end = i + 1;
    // Before the last user message, a round runs up to the next user message; after it, a message
    // folds together with the tool replies that directly follow it.
    if (i < last) {
      while (end < last && role(messages[end]) != "user") ++end;
    } else {
      while (end < count && role(messages[end]) == "tool") ++end;
    }
    for (std::size_t k = i; k < end; ++k) {
      append_to_digest(digest, messages[k]);
      total -= sizes[k];
      folded[k] = true;
    }
    if (digest.size() > kDigestGrowthLimit) digest = cut_text_middle(digest, kDigestBytes);
    remaining -= end - i;
    i = end;
  }
  // append_to_digest always adds a line, so an empty digest means nothing was folded and the body
  // stays as it was.
  if (digest.empty()) return;

  Json kept = Json::array();
  for (std::size_t k = 0; k < count; ++k) {
    if (!folded[k]) kept.push_back(std::move(messages[k]));
  }
  messages = std::move(kept);
  insert_summary_messages(messages, cut_text_middle(digest, kDigestBytes));
}

}  // namespace quarvel
